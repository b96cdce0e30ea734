// Statement helpers shared by the data-source registry's files: rows freed on scope exit, flag and
// id columns, and escaped names.
#pragma once

#include <string>

#include "data/StorageManager.h"
#include "foundation/CharBuffer.h"

namespace orvik::registry {

// The rows of one statement (none when it failed), freed with the holder.
struct Rows {
    StorageRows rows;
    explicit Rows(std::string const& sql) {
        if (StorageManager::Instance()->Execute(sql.c_str(), &rows, nullptr) != 0)
            StorageManager::KillRows(rows);
    }
    ~Rows() { StorageManager::KillRows(rows); }
    Rows(Rows const&) = delete;
    Rows& operator=(Rows const&) = delete;
    bool empty() const { return rows.empty(); }
    StorageRow const& operator[](std::size_t i) const { return rows[i]; }
};

inline void Run(std::string const& sql) {
    StorageManager::Instance()->Execute(sql.c_str(), nullptr, nullptr);
}

inline bool IsYes(CharBuffer const* column) {
    return column && column->Length() > 0 && column->Data()[0] == 'Y';
}

inline std::uint32_t ID(CharBuffer const* column) {
    return column ? static_cast<std::uint32_t>(column->GetInt32()) : 0;
}

inline CharBuffer Column(StorageRow const& row, std::size_t i) {
    return i < row.size() && row[i] ? *row[i] : CharBuffer();
}

// The text escaped for the inside of an SQL string literal (single or double quoted).
inline CharBuffer Escaped(CharBuffer const& text) {
    CharBuffer escaped(text);
    StorageManager::Instance()->EncodeData(escaped);
    return escaped;
}

inline char const* Text(CharBuffer const& text) {
    return text.Data() ? text.Data() : "";
}

}  // namespace orvik::registry
