// In-memory records of the data-source configuration: a data source, one of its hosts, a database on
// a host, a table of a database and a field of a table. The registry keeps one copy of each; the
// access gate copies them into the request's action sets. Module files read the fields directly, so
// their order and types are part of the module interface.
//
// Copies duplicate every text, list and map, and share (never clone) the DataSource pointer, which
// the registry owns. Flags are set when their configuration column holds "Y".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <unordered_map>

#include "foundation/CharBuffer.h"
#include "foundation/osVector.h"

namespace orvik {

class DataSource;

struct DataSourceRec {
    std::uint32_t fID = 0;
    std::uint32_t fSiteID = 0;
    CharBuffer fName;  // equals the data source object's GetModuleName()
    bool fEnabled = false;
    DataSource* fModule = nullptr;  // owned by the registry; null until an object of the name registers
    osVector<std::uint32_t> fHostIDs;

    // Like new again, keeping the blocks for the next action. Every field above is set here.
    void Renew() {
        fID = fSiteID = 0;
        fName.Reset();
        fEnabled = false;
        fModule = nullptr;
        fHostIDs.erase(fHostIDs.begin(), fHostIDs.end());
    }
};

struct HostRec {
    std::uint32_t fID = 0;
    std::uint32_t fDataSourceID = 0;
    std::uint32_t fSiteID = 0;
    bool fEnabled = false;
    CharBuffer fName;  // host name or address
    CharBuffer fPort;
    CharBuffer fUsername;
    CharBuffer fPassword;
    CharBuffer fSchema;

    // Like new again, keeping the blocks for the next action. Every field above is set here.
    void Renew() {
        fID = fDataSourceID = fSiteID = 0;
        fEnabled = false;
        for (CharBuffer* text : {&fName, &fPort, &fUsername, &fPassword, &fSchema}) text->Reset();
    }
};

struct DatabaseRec {
    std::uint32_t fID = 0;
    std::uint32_t fDataSourceID = 0;
    std::uint32_t fSiteID = 0;
    std::uint32_t fHostID = 0;
    bool fEnabled = false;
    bool fAlwaysUseDefaults = false;
    CharBuffer fName;   // as the data source reports it
    CharBuffer fAlias;  // the site's name for it when it differs; empty when none
    CharBuffer fUsername;
    CharBuffer fPassword;
    CharBuffer fExtra;  // any bytes: copied by length
    CharBuffer fFilterSearch;
    CharBuffer fFilterAdd;
    CharBuffer fFilterUpdate;
    CharBuffer fSQLStop;

    // Like new again, keeping the blocks for the next action. Every field above is set here.
    void Renew() {
        fID = fDataSourceID = fSiteID = fHostID = 0;
        fEnabled = fAlwaysUseDefaults = false;
        for (CharBuffer* text : {&fName, &fAlias, &fUsername, &fPassword, &fExtra, &fFilterSearch,
                                 &fFilterAdd, &fFilterUpdate, &fSQLStop})
            text->Reset();
    }
};

// Bits of FieldRec::fRights.
enum FieldRights : std::uint8_t {
    kFieldAllowSearch = 0x01,
    kFieldAllowModify = 0x02,
    kFieldAllowResponse = 0x04,
    kFieldExactSearch = 0x08,
    kFieldExactDelete = 0x10,
    kFieldExactUpdate = 0x20,
};

struct FieldRec {
    std::uint32_t fID = 0;
    std::uint32_t fTableID = 0;
    CharBuffer fName;
    bool fEnabled = false;
    std::uint8_t fRights = 0;  // FieldRights; bits 6 and 7 stay clear
    CharBuffer fFilterSearch;
    CharBuffer fFilterAdd;
    CharBuffer fFilterUpdate;
};

// Field name to field, names compared without ASCII case.
using FieldRecMap =
    std::unordered_map<CharBuffer, FieldRec, charbuffer_hash_compare, charbuffer_hash_compare>;

struct TableRec {
    static constexpr std::size_t kFieldBuckets = 100;

    std::uint32_t fID = 0;
    std::uint32_t fDatabaseID = 0;
    CharBuffer fName;  // as the data source reports it
    bool fEnabled = false;
    FieldRecMap fFields{kFieldBuckets};  // empty until the fields have been loaded
    CharBuffer fEncoding;                // character set of the table's data

    // Like new again, keeping the blocks for the next action (a field map grown far past its first
    // size is made anew). Every field above is set here.
    void Renew() {
        fID = fDatabaseID = 0;
        fName.Reset();
        fEnabled = false;
        if (fFields.bucket_count() > 4 * kFieldBuckets)
            FieldRecMap(kFieldBuckets).swap(fFields);
        else
            fFields.clear();
        fEncoding.Reset();
    }
};

}  // namespace orvik
