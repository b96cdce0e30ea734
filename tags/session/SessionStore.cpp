#include "tags/session/SessionStore.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "data/StorageManager.h"
#include "foundation/CharBuffer.h"
#include "foundation/osDataStream.h"
#include "foundation/osError.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "value/SafeXML.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantOldStream.h"
#include "value/VariantXML.h"
#include "value/var_list_t_.h"

namespace orvik::session_store {

namespace {

constexpr char kRootElement[] = "session";
constexpr char kVariableElement[] = "variable";
constexpr char kKeyAttribute[] = "key";
// Names of the older binary form longer than this are no names the system wrote.
constexpr std::uint32_t kMaxStoredName = 255;

// With the engine in this process, the statements on a sessions table take turns here. The engine
// locks the table whole and every resumed session writes its row, so little ran at once anyway; a
// request that waits here sleeps once, before its statement begins, instead of in the engine's table
// lock, where a holder put aside for a woken request made the others sleep and wake again (about 1.5
// context switches a request at 64 connections on one core). A MariaDB server's round trips are not
// held in a lock of this process.
std::mutex gTurns;

// Calls `statement` with the storage, in the statements' turn while the engine is in this process;
// false when it failed.
template <typename Call>
bool InTurn(Call const& statement) {
    StorageManager* const storage = StorageManager::Instance();
    std::unique_lock<std::mutex> turn(gTurns, std::defer_lock);
    if (storage->StatementsInProcess()) turn.lock();
    return statement(*storage) == 0;
}

// Runs a statement whose "?" marks take the texts in order; it stays prepared for the next request.
bool Run(std::string const& sql, std::initializer_list<StorageParam> params,
         unsigned long long* affected = nullptr) {
    return InTurn(
        [&](StorageManager& storage) { return storage.ExecutePrepared(sql.c_str(), params, affected); });
}

// The same for a statement that answers at most one row.
bool RunForRow(std::string const& sql, std::initializer_list<StorageParam> params,
               std::vector<StorageCell>* row) {
    return InTurn(
        [&](StorageManager& storage) { return storage.ExecutePreparedRow(sql.c_str(), params, row); });
}

// An expiry test, made by the database: a life of 0 or less, or none, never ends. In seconds since
// the epoch, as a TIMESTAMP column holds its time: no turning it into the local time and back per
// test. Such a life is made NULL, and so is the test (no row expired), in place of a second
// comparison and an AND: the engine sets each comparison up again at every execution.
constexpr char kExpired[] =
    "(UNIX_TIMESTAMP(last_access) + 60 * NULLIF(GREATEST(expire_minutes, 0), 0) < UNIX_TIMESTAMP())";

// The statements on a sessions table, their texts made once for it: a request runs two or three.
struct Statements {
    explicit Statements(std::string const& table)
        : table(table),
          purge("DELETE FROM " + table + " WHERE " + kExpired),
          find("SELECT data, id, " + std::string(kExpired) + " AS expired FROM " + table +
               " WHERE session_key=? LIMIT 1"),
          deleteRow("DELETE FROM " + table + " WHERE id=?"),
          deleteKey("DELETE FROM " + table + " WHERE session_key=?"),
          insert("INSERT INTO " + table +
                 " (session_key, data, last_access, expire_minutes) VALUES (?, ?, NOW(), ?)"),
          // By the row's number: its index is cheaper to search than the key's.
          writeById("UPDATE " + table +
                    " FORCE INDEX (PRIMARY) SET data=?, last_access=NOW() WHERE id=? AND session_key=?"),
          touchById("UPDATE " + table +
                    " FORCE INDEX (PRIMARY) SET last_access=NOW() WHERE id=? AND session_key=?"),
          writeByKey("UPDATE " + table + " SET data=?, last_access=NOW() WHERE session_key=?") {}
    std::string table, purge, find, deleteRow, deleteKey, insert, writeById, touchById, writeByKey;
};

// Made once per table and kept for the life of the process (a server has one site, so one table);
// the last one used is found without a lock.
Statements const& On(std::string const& table) {
    static std::atomic<Statements const*> last{nullptr};
    Statements const* statements = last.load(std::memory_order_acquire);
    if (statements && statements->table == table) return *statements;
    static std::mutex lock;
    static auto& made = *new std::map<std::string, Statements const*>;
    std::lock_guard<std::mutex> hold(lock);
    Statements const*& slot = made[table];
    if (!slot) slot = new Statements(table);
    last.store(slot, std::memory_order_release);
    return *slot;
}

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Parsers kept for the next reads: making one is most of the cost of reading a small session. A
// parser keeps the names it has seen, so one that has seen many is let go; a few are kept.
constexpr int kMaxKeptNames = 2000;
constexpr std::size_t kMaxKeptParsers = 8;
std::mutex gParsersLock;
// Kept for the life of the process: no parser is freed while the library may be shutting down.
std::vector<xmlParserCtxtPtr>& gParsers = *new std::vector<xmlParserCtxtPtr>;

// A kept parser keeps the copy of a small text until its next use resets it (xmlCtxtResetPush);
// a larger one is let go at once.
constexpr std::size_t kMaxKeptText = 16384;

struct ParserBack {
    std::size_t textBytes = 0;  // of the text it read

    void operator()(xmlParserCtxt* parser) const {
        if (textBytes > kMaxKeptText) xmlCtxtReset(parser);
        if (xmlDictSize(parser->dict) <= kMaxKeptNames) {
            std::lock_guard<std::mutex> hold(gParsersLock);
            if (gParsers.size() < kMaxKeptParsers) {
                gParsers.push_back(parser);
                return;
            }
        }
        xmlFreeParserCtxt(parser);
    }
};
using Parser = std::unique_ptr<xmlParserCtxt, ParserBack>;

Parser TakeParser() {
    {
        std::lock_guard<std::mutex> hold(gParsersLock);
        if (!gParsers.empty()) {
            Parser parser(gParsers.back());
            gParsers.pop_back();
            return parser;
        }
    }
    return Parser(xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr));
}

// The document of the text read as UTF-8 whatever it declares, or null when it is not well formed:
// what xmlReadMemory reads with that encoding given. A text that starts "<" and neither a declaration
// nor a zero byte (where the parser would look for another encoding) is read as UTF-8 either way, and
// reads in a kept parser in one piece, without the reader's growing of its input.
// The document uses its parser's names: the parser goes back to the kept ones only after the document
// is freed, or another read would add names to them while this one's free still looks them up.
struct ReadDocument {
    Parser parser;
    std::unique_ptr<xmlDoc, DocFree> doc;
};

ReadDocument ReadXML(std::string const& data) {
    int const size = static_cast<int>(data.size());
    ReadDocument read;
    if (data.size() < 2 || data[0] != '<' || data[1] == '?' || data[1] == '\0') {
        read.doc.reset(xmlReadMemory(data.data(), size, nullptr, "UTF-8", SafeXMLOptions()));
        return read;
    }
    read.parser = TakeParser();
    xmlParserCtxt* const parser = read.parser.get();
    if (!parser || xmlCtxtResetPush(parser, nullptr, 0, nullptr, nullptr) != 0) return read;
    read.parser.get_deleter().textBytes = data.size();
    // Short texts are kept inside their nodes: the tree is only read.
    xmlCtxtUseOptions(parser, SafeXMLOptions() | XML_PARSE_COMPACT);
    xmlParseChunk(parser, data.data(), size, 1);
    read.doc.reset(parser->myDoc);
    parser->myDoc = nullptr;
    if (!parser->wellFormed) read.doc.reset();
    return read;
}

void SetListText(OPExecState* state, Variant* list, unsigned int index, icu::UnicodeString const& name) {
    var_list_t_* elements = list ? list->GetArray() : nullptr;
    if (!elements) return;
    var_ref_t_ value(NewVariant(state));
    value->SetString(name.getBuffer(), name.length());
    if (index < elements->size())
        (*elements)[index].Set(value.Get(), state);
    else
        elements->push_back(state, value);
    value.Remove(state);
}

// The value becomes the page variable `name` of the root, replacing one of that name.
void StoreVariable(OPExecState* state, SessionInfo* root, icu::UnicodeString const& name, Variant* value) {
    Variant* variables = root ? root->GetVariables() : nullptr;
    if (!variables) return;
    var_ref_t_ replaced;
    {
        StSessionWriteLock hold(root);
        var_hash_map_t_* map = variables->GetMap();
        if (!map) return;
        var_ref_t_& slot = (*map)[name];
        replaced.Adopt(slot.Take());
        // Code that kept the variable it replaces looks the name up again.
        if (!replaced.IsEmpty()) NoteVariableRemoved();
        slot.Set(value, state);
    }
    replaced.Remove(state);
}

void LoadXML(OPExecState* state, std::string const& data, SessionInfo* root, Variant* nameList) {
    SecureXMLParser();
    ReadDocument const read = ReadXML(data);
    xmlNode* top = read.doc ? xmlDocGetRootElement(read.doc.get()) : nullptr;
    if (!top || std::strcmp(reinterpret_cast<char const*>(top->name), kRootElement) != 0) return;
    unsigned int index = 0;
    for (xmlNode* child = top->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        // An attribute of one text is read where it stands; any other (a default the document's own
        // declarations give, entity references) as the library puts it together.
        xmlAttr const* attribute = xmlHasProp(child, reinterpret_cast<xmlChar const*>(kKeyAttribute));
        if (!attribute) continue;
        xmlNode const* text = attribute->type == XML_ATTRIBUTE_NODE ? attribute->children : nullptr;
        icu::UnicodeString name;
        if (text && !text->next && text->type == XML_TEXT_NODE && text->content) {
            name = icu::UnicodeString::fromUTF8(reinterpret_cast<char const*>(text->content));
        } else {
            xmlChar* key = xmlGetProp(child, reinterpret_cast<xmlChar const*>(kKeyAttribute));
            if (!key) continue;
            name = icu::UnicodeString::fromUTF8(reinterpret_cast<char const*>(key));
            xmlFree(key);
        }
        var_ref_t_ value(NewVariant(state));
        for (xmlNode* inner = child->children; inner; inner = inner->next)
            if (inner->type == XML_ELEMENT_NODE) {
                value->Deserialize(state, inner);
                break;
            }
        StoreVariable(state, root, name, value.Get());
        value.Remove(state);
        SetListText(state, nameList, index++, name);
    }
}

// The stored forms this process wrote last, one per row key, kept with their variables where every
// one is a value whose reading back is known without the parser: none, null, a boolean, a whole
// number, or a string of printable ASCII, under a name of printable ASCII. A read finds the
// variables here only when the row holds exactly the form kept, by whichever server wrote it: the
// same text reads back to the same variables, through the same setters the parser's reading ends in.
// Printable ASCII only: its escapes are the five named entities, which the parser turns back, while a
// line end or tab in a name is made a space by it, and a text beyond ASCII could be converted.
struct PlainVariable {
    enum class Kind : unsigned char { kNone, kNull, kScalar };
    std::u16string name;
    Kind kind = Kind::kNone;
    unsigned int type = 0;
    std::string text;  // a scalar's element text as written
    bool keyword = false;
};

struct WrittenForm {
    std::string data;
    std::vector<PlainVariable> variables;
};

// A form's bytes and the rows kept: larger forms, and the forms of rows beyond these, go to the parser.
constexpr std::size_t kMaxWrittenBytes = 2048;
constexpr std::size_t kMaxWrittenRows = 1024;
std::mutex gWrittenLock;
// The kept forms, the one written longest ago first: a row whose session ended is never written
// again, so it is the first let go when the table is full, while the rows written since stay.
struct KeptForm {
    std::string key;
    std::shared_ptr<WrittenForm const> form;
};
// Kept for the life of the process, like the parsers.
auto& gWrittenOrder = *new std::list<KeptForm>;
auto& gWritten = *new std::unordered_map<std::string_view, std::list<KeptForm>::iterator>;

bool IsPlainText(std::u16string_view text) {
    for (char16_t const c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// The variable as written for `value`, when it is plain. `out` may hold an earlier variable: every
// part is set, in the room it has.
bool PlainOf(std::string const& name, Variant const* value, PlainVariable* out) {
    // Each is written in an element of its own, whose text the reader gives SetScalarFromXML.
    static_assert(XMLElementOfType(kNullType) && XMLElementOfType(kBoolType) &&
                  XMLElementOfType(kIntegerType) && XMLElementOfType(kStringType));
    out->name.assign(name.begin(), name.end());
    out->kind = PlainVariable::Kind::kNone;
    out->type = 0;
    out->text.clear();
    out->keyword = false;
    if (!IsPlainText(out->name)) return false;
    if (!value) return true;
    out->kind = PlainVariable::Kind::kScalar;
    out->type = value->type;
    switch (value->type) {
        case kNullType:
            out->kind = PlainVariable::Kind::kNull;
            return true;
        case kBoolType:
            out->text = value->value.boolean ? "true" : "false";
            return true;
        case kIntegerType: {
            char buffer[24];
            char const* const end = std::to_chars(buffer, buffer + sizeof buffer, value->value.integer).ptr;
            out->text.assign(buffer, static_cast<std::size_t>(end - buffer));
            return true;
        }
        case kStringType: {
            out->keyword = (value->flags.load(std::memory_order_relaxed) & kVarKeyword) != 0;
            if (!value->text) return true;
            std::u16string_view const text(value->text->getBuffer(),
                                           static_cast<std::size_t>(value->text->length()));
            if (!IsPlainText(text)) return false;
            out->text.assign(text.begin(), text.end());
            return true;
        }
        default:
            return false;
    }
}

std::shared_ptr<WrittenForm const> WrittenFormOf(std::string const& key, std::string const& data) {
    std::lock_guard<std::mutex> hold(gWrittenLock);
    auto const found = gWritten.find(key);
    if (found == gWritten.end() || found->second->form->data != data) return nullptr;
    return found->second->form;
}

void LoadWritten(OPExecState* state, WrittenForm const& form, SessionInfo* root, Variant* nameList) {
    OPExecState* const valueState = state ? state : GetInnermostExecState();
    unsigned int index = 0;
    for (PlainVariable const& variable : form.variables) {
        icu::UnicodeString const name(variable.name.data(), static_cast<int32_t>(variable.name.size()));
        var_ref_t_ value(NewVariant(state));
        if (variable.kind == PlainVariable::Kind::kNull)
            value->SetType(kNullType, valueState);
        else if (variable.kind == PlainVariable::Kind::kScalar)
            SetScalarFromXML(valueState, value.Get(), variable.type, variable.text, variable.keyword);
        StoreVariable(state, root, name, value.Get());
        value.Remove(state);
        SetListText(state, nameList, index++, name);
    }
}

std::uint32_t BigEndian(unsigned char const* bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
           (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

void LoadBinary(OPExecState* state, std::string const& data, SessionInfo* root, Variant* nameList) {
    auto* block = new char[data.size() + 1];
    std::memcpy(block, data.data(), data.size());
    block[data.size()] = 0;
    osDataStream stream(block, static_cast<unsigned int>(data.size()));
    try {
        unsigned char word[4];
        stream.ReadBlock(word, 4);
        std::uint32_t const count = BigEndian(word);
        for (std::uint32_t i = 0; i < count; ++i) {
            stream.ReadBlock(word, 4);
            std::uint32_t const length = BigEndian(word);
            if (length > kMaxStoredName) return;
            std::string bytes(length, '\0');
            if (length > 0) stream.ReadBlock(bytes.data(), static_cast<int>(length));
            icu::UnicodeString const name = icu::UnicodeString::fromUTF8(bytes);
            SetListText(state, nameList, i, name);
            var_ref_t_ value(NewVariant(state));
            struct Release {
                var_ref_t_& value;
                OPExecState* state;
                ~Release() { value.Remove(state); }
            } release{value, state};
            StoreVariable(state, root, name, value.Get());
            OldStreamIn(stream, *value.Get());
        }
    } catch (...) {
        // A cell that ends early keeps what was read before.
    }
}

// Whether `text` is the parts one after the other.
constexpr bool Joins(std::string_view text, std::initializer_list<std::string_view> parts) {
    for (std::string_view const part : parts) {
        if (!text.starts_with(part)) return false;
        text.remove_prefix(part.size());
    }
    return text.empty();
}

}  // namespace

namespace {

// The bytes an id may hold.
struct IdBytes {
    bool ok[256] = {};
    constexpr IdBytes() {
        for (int c = 0; c < 256; ++c)
            ok[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    }
};
constexpr IdBytes kIdBytes;

}  // namespace

bool IsValidId(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes) return false;
    for (char c : id)
        if (!kIdBytes.ok[static_cast<unsigned char>(c)]) return false;
    return true;
}

std::string NewId() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t const n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw osException("The system gave no random bytes for a session id.", kErrUnknown);
        got += static_cast<std::size_t>(n);
    }
    static char const kHex[] = "0123456789ABCDEF";
    std::string id;
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

std::string const& TableOf() {
    // The site lookup answers the one site whatever the request's folder, so the folder is not asked
    // for: that would be a round trip to the connector, twice a request.
    int const site = StorageManager::Instance()->GetSiteID("");
    // Kept for the life of the process like the statements; the last one used is found without a lock.
    struct Named {
        int site;
        std::string table;
    };
    static std::atomic<Named const*> last{nullptr};
    Named const* named = last.load(std::memory_order_acquire);
    if (named && named->site == site) return named->table;
    static std::mutex lock;
    static auto& made = *new std::map<int, Named const*>;
    std::lock_guard<std::mutex> hold(lock);
    Named const*& slot = made[site];
    if (!slot) slot = new Named{site, StorageFormat("orvik_site_%d.sessions", site)};
    last.store(slot, std::memory_order_release);
    return slot->table;
}

bool PurgeDue() {
    static std::atomic<long long> next{0};
    long long const now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    long long due = next.load(std::memory_order_relaxed);
    // Of the callers that find it due at once, one wins.
    return now >= due && next.compare_exchange_strong(due, now + 60, std::memory_order_relaxed);
}

void PurgeExpired(std::string const& table) {
    Run(On(table).purge, {});
}

bool FindRow(std::string const& table, std::string const& key, Row* row) {
    std::vector<StorageCell> cells;
    *row = Row{};
    if (!RunForRow(On(table).find, {key}, &cells)) return false;
    if (cells.size() < 3) return true;
    row->found = true;
    row->data = std::move(cells[0].bytes);
    row->id = cells[1].number;
    // The test's value as a number: 1 for an expired row (a NULL is none).
    row->expired = !cells[2].null && cells[2].number == 1;
    return true;
}

void DeleteRow(std::string const& table, long long id) {
    Run(On(table).deleteRow, {id});
}

void DeleteKey(std::string const& table, std::string const& key) {
    Run(On(table).deleteKey, {key});
}

void InsertRow(std::string const& table, std::string const& key, int expiryMinutes) {
    Run(On(table).insert, {key, std::string_view("\0\0\0\0", 4), expiryMinutes});
}

void WriteRow(std::string const& table, std::string const& key, std::string const& data, long long id,
              bool unchanged) {
    // By the row's number when it still holds the key. Otherwise (the row is gone, or another holds
    // the key now) the key decides.
    Statements const& statements = On(table);
    if (id > 0) {
        unsigned long long found = 0;
        bool const ran = unchanged ? Run(statements.touchById, {id, key}, &found)
                                   : Run(statements.writeById, {data, id, key}, &found);
        if (ran && found > 0) return;
    }
    Run(statements.writeByKey, {data, key});
}

namespace {

// The thread's buffer for the forms it makes, kept while it is no larger than this. A form made
// while another is being made on the thread (a value's own writing may run code) has one of its own.
constexpr std::size_t kMaxKeptFormRoom = 16384;
thread_local std::unique_ptr<CharBuffer> tFormRoom;
thread_local bool tFormRoomTaken = false;

class FormRoom {
public:
    explicit FormRoom(int room) : fKept(!tFormRoomTaken) {
        if (!fKept) {
            fOwn = std::make_unique<CharBuffer>(room);
            return;
        }
        if (!tFormRoom || tFormRoom->Capacity() < room) tFormRoom = std::make_unique<CharBuffer>(room);
        tFormRoom->SetLength(0);
        tFormRoomTaken = true;
    }
    ~FormRoom() {
        if (!fKept) return;
        tFormRoomTaken = false;
        if (tFormRoom && static_cast<std::size_t>(tFormRoom->Capacity()) > kMaxKeptFormRoom)
            tFormRoom.reset();
    }
    FormRoom(FormRoom const&) = delete;
    FormRoom& operator=(FormRoom const&) = delete;
    CharBuffer& Buffer() { return fKept ? *tFormRoom : *fOwn; }

private:
    bool const fKept;
    std::unique_ptr<CharBuffer> fOwn;
};

}  // namespace

std::string EncodeVariables(OPExecState* state, std::vector<StoredVariable> const& variables) {
    // The texts around each variable, their lengths known.
    static constexpr std::string_view kOpen = "<session>", kClose = "</session>";
    static constexpr std::string_view kKey = "<variable key=\"", kValue = "\">", kEnd = "</variable>";
    // The names LoadXML reads by.
    static_assert(Joins(kOpen, {"<", kRootElement, ">"}) && Joins(kClose, {"</", kRootElement, ">"}));
    static_assert(Joins(kKey, {"<", kVariableElement, " ", kKeyAttribute, "=\""}));
    static_assert(Joins(kEnd, {"</", kVariableElement, ">"}));
    auto append = [](CharBuffer& out, std::string_view text) {
        out.Append(text.data(), static_cast<unsigned>(text.size()));
    };
    // Room for a small session's form at once (a number or a short text per name): a larger one
    // grows as it goes.
    constexpr std::size_t kValueRoom = 64;
    std::size_t room = kOpen.size() + kClose.size();
    for (StoredVariable const& variable : variables)
        room += kKey.size() + variable.name.size() + kValue.size() + kValueRoom + kEnd.size();
    FormRoom taken(static_cast<int>(std::min(room, kMaxKeptFormRoom)));
    CharBuffer& out = taken.Buffer();
    append(out, kOpen);
    for (StoredVariable const& variable : variables) {
        append(out, kKey);
        // EncodeXML's characters: a name without them is written as it is.
        if (std::none_of(variable.name.begin(), variable.name.end(),
                         [](char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; })) {
            append(out, variable.name);
        } else {
            CharBuffer key(variable.name.data(), static_cast<int>(variable.name.size()));
            EncodeXML(key);
            out.Append(key.Data() ? key.Data() : "", static_cast<unsigned>(key.Length()));
        }
        append(out, kValue);
        if (variable.value) variable.value->Serialize(state, out, true);
        append(out, kEnd);
    }
    append(out, kClose);
    return std::string(out.Data(), static_cast<std::size_t>(out.Length()));
}

// A form no longer kept that nothing else held when it was let go: the thread's next form is made in
// its room.
thread_local std::shared_ptr<WrittenForm> tSpareForm;

// Keeps the form for the thread's next one when the caller holds it alone: a reader holds a form
// only while it loads from it, and finds it only while it is kept. Called under gWrittenLock, which
// readers also hold when they let go of a form: their reads of it come before it is written again.
void SpareForm(std::shared_ptr<WrittenForm const>&& form) {
    if (!form || form.use_count() != 1) return;
    // Made writable by this file: kept forms are only shown const.
    tSpareForm = std::const_pointer_cast<WrittenForm>(std::move(form));
}

void RememberWritten(std::string const& key, std::string const& data,
                     std::vector<StoredVariable> const& variables) {
    std::shared_ptr<WrittenForm> form;
    if (data.size() <= kMaxWrittenBytes) {
        form = tSpareForm ? std::move(tSpareForm) : std::make_shared<WrittenForm>();
        form->variables.resize(variables.size());
        bool plain = true;
        for (std::size_t i = 0; i < variables.size() && plain; ++i)
            plain = PlainOf(variables[i].name, variables[i].value, &form->variables[i]);
        if (plain)
            form->data = data;
        else
            tSpareForm = std::move(form);
    }
    // Freed after the lock, or kept for the next form.
    std::list<KeptForm> dropped;
    std::shared_ptr<WrittenForm const> replaced;
    std::lock_guard<std::mutex> hold(gWrittenLock);
    // Before the lock is given up.
    struct Spare {
        std::shared_ptr<WrittenForm const>& form;
        ~Spare() { SpareForm(std::move(form)); }
    } const spare{replaced};
    auto const found = gWritten.find(key);
    if (found != gWritten.end()) {
        std::list<KeptForm>::iterator const kept = found->second;
        if (!form) {
            gWritten.erase(found);
            dropped.splice(dropped.end(), gWrittenOrder, kept);
            return;
        }
        // Written now: the last to be let go.
        replaced = std::exchange(kept->form, std::move(form));
        gWrittenOrder.splice(gWrittenOrder.end(), gWrittenOrder, kept);
        return;
    }
    if (!form) return;
    if (gWritten.size() >= kMaxWrittenRows) {
        gWritten.erase(gWrittenOrder.front().key);
        dropped.splice(dropped.end(), gWrittenOrder, gWrittenOrder.begin());
    }
    gWrittenOrder.push_back(KeptForm{key, std::move(form)});
    try {
        gWritten.emplace(gWrittenOrder.back().key, std::prev(gWrittenOrder.end()));
    } catch (...) {
        // A form the map cannot find must not stay in the list: its turn would let go of another.
        dropped.splice(dropped.end(), gWrittenOrder, std::prev(gWrittenOrder.end()));
        throw;
    }
}

void LoadVariables(OPExecState* state, std::string const& key, std::string const& data, SessionInfo* root,
                   Variant* nameList) {
    // A kept form is let go under the forms' lock (SpareForm).
    struct Hold {
        std::shared_ptr<WrittenForm const> form;
        ~Hold() {
            if (!form) return;
            std::lock_guard<std::mutex> hold(gWrittenLock);
            form.reset();
        }
    } const held{WrittenFormOf(key, data)};
    if (held.form)
        LoadWritten(state, *held.form, root, nameList);
    else if (!data.empty() && data[0] == '<')
        LoadXML(state, data, root, nameList);
    else
        LoadBinary(state, data, root, nameList);
}

}  // namespace orvik::session_store
