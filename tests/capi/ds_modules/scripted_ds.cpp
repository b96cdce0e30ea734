// A data-source module for tests: databases, tables, columns and rows described by a script, every
// call logged with what the module read through the interface. Registered as "ScriptedDS" and as
// "ScriptedMySQLDS" (one script serves both).
//
// The test scripts it through two exported functions (found with dlopen and dlsym on the loaded
// file): scripted_ds_load(script) replaces everything, scripted_ds_log() answers the log so far (lines
// ending in "\n") and empties it. Script lines:
//   database NAME [only=SOURCE]    a database of action 3; what follows belongs to it. With only=, only
//                                  the data source registered as SOURCE reports it
//   schema NAME                    a schema of action 12
//   table NAME                     a table; the columns and rows below are its own
//   column NAME TYPE [nulls] [list=A|B|C] [repeat=N]
//                                  TYPE is the four-character code (TEXT, long, doub, Date, blob); a
//                                  NAME holding "::" is a portal field (one value per related record)
//   row ID | FIELD | FIELD ...     a record and its id; a listed field holds values separated by ",",
//                                  a repeating field its repetitions separated by ";", a portal field
//                                  its related records' values separated by ";"
//   fail ACTION CODE               the function answers CODE for that action (names still reported)
//   charset NAME                   every action sets its results' character set to NAME
//   probe                          searches and shows also log what the interface refuses
//
// Actions: search (5) keeps the rows whose fields equal ('=   '), begin with (the default) or contain
// ('cont') the search values, find all (18) all rows; both then skip and cut to the maximum and set
// the found count. Add (6) appends a record from the search fields, update (7) and delete (8) find
// theirs by record id, else by the first key field; show (9) describes the columns, SQL (10) logs
// its statement's bytes. Portals and repeats have no call of the C interface: like the FileMaker
// connectors, the module fills them into the result set through the server's C++ classes.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "capi/orvik_internal.h"
#include "records/ResultRow.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"

using namespace orvik;

namespace {

struct Column {
    std::string name;
    unsigned type = 0x54455854;
    bool nulls = false;
    std::vector<std::string> list;
    int repeat = 0;
    bool portal = false;
};

struct Row {
    int id = 0;
    std::vector<std::string> fields;
};

struct Table {
    std::vector<Column> columns;
    std::vector<Row> rows;
};

struct Database {
    std::string only;  // the one data source that reports it; empty: both
    std::vector<std::string> schemas;
    std::map<std::string, Table> tables;
};

struct Script {
    std::vector<std::string> order;  // databases in script order
    std::map<std::string, Database> databases;
    std::map<int, int> failures;  // action -> code
    std::string charset;
    bool probe = false;
};

std::recursive_mutex gLock;
Script gScript;
std::string gLog;
// Per-thread values live in the static TLS block (initial-exec): LeakSanitizer's scan at exit can misread
// the dynamic TLS blocks of a module loaded with dlopen, and its tracer then crashes.
#define MODULE_TLS thread_local __attribute__((tls_model("initial-exec")))
MODULE_TLS char const* tSource = "";  // the name the running call was registered under

unsigned Code(std::string const& text) {
    unsigned code = 0;
    for (std::size_t i = 0; i < 4; ++i)
        code = (code << 8) | static_cast<unsigned char>(i < text.size() ? text[i] : ' ');
    return code;
}

std::vector<std::string> Split(std::string const& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

std::string Trim(std::string text) {
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Bytes as text: printable ASCII as it is, anything else as \xNN.
std::string Shown(char const* bytes, std::uint32_t size) {
    if (!bytes) return "(null)";
    std::string out;
    for (std::uint32_t i = 0; i < size; ++i) {
        unsigned char const c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string Name(orvik_value_t const& record) {
    return Shown(record.name, record.nameSize);
}

std::string Text(orvik_value_t const& record, bool data) {
    char const* bytes = data ? record.data : record.name;
    std::uint32_t const size = data ? record.dataSize : record.nameSize;
    return bytes ? std::string(bytes, size) : std::string();
}

std::string CodeText(unsigned code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((code >> shift) & 0xFF);
    return "'" + out + "'";
}

void Log(std::string const& line) {
    gLog += line + "\n";
}

Table* FindTable(std::string const& database, std::string const& table) {
    auto db = gScript.databases.find(database);
    if (db == gScript.databases.end()) return nullptr;
    auto t = db->second.tables.find(table);
    return t == db->second.tables.end() ? nullptr : &t->second;
}

struct Field {
    std::string name;
    bool hasValue = false;
    std::string value;
    unsigned op = 0;
};

// What the action asks for, read through the interface and logged.
struct Request {
    std::string database;
    std::string table;
    std::vector<Field> search;
    std::vector<Field> keys;
    int skip = 0;
    int max = -1;
    int recordID = -1;
};

Request Read(void* token) {
    Request r;
    orvik_value_t record{};
    orvik_value_t user{};
    char defaults = 0;
    if (orvik_getDataSourceName(token, &record, &defaults, &user) == 0) {
        r.database = Text(record, false);
        Log("  database " + Name(record) + " defaults=" + std::to_string(defaults) + " user=" + Name(user) +
            " password=" + Shown(user.data, user.dataSize));
    }
    if (orvik_getTableName(token, &record) == 0) r.table = Text(record, false);
    orvik_value_t host{};
    orvik_value_t login{};
    if (orvik_getDataHost(token, &host, &login) == 0)
        Log("  host " + Name(host) + ":" + Shown(host.data, host.dataSize) + " user=" + Name(login));
    orvik_value_t schema{};
    if (orvik_getDataHost2(token, nullptr, &schema, nullptr) == 0) Log("  host schema " + Name(schema));
    if (orvik_getSchemaName(token, &record) == 0) Log("  schema " + Name(record));
    unsigned logical = 0;
    orvik_getLogicalOp(token, &logical);
    orvik_getSkipRows(token, &r.skip);
    orvik_getMaxRows(token, &r.max);
    orvik_getRowID(token, &r.recordID);
    Log("  table " + Shown(r.table.data(), static_cast<std::uint32_t>(r.table.size())) + " op " +
        CodeText(logical) + " skip " + std::to_string(r.skip) + " max " + std::to_string(r.max) + " id " +
        std::to_string(r.recordID));
    int count = 0;
    orvik_getInputColumnCount(token, &count);
    for (int i = 0; i < count; ++i) {
        if (orvik_getInputColumn(token, i, &record) != 0) continue;
        r.search.push_back({Text(record, false), record.data != nullptr, Text(record, true), record.type});
        Log("  field " + Name(record) + "=" + Shown(record.data, record.dataSize) + " " +
            CodeText(record.type));
    }
    if (!r.search.empty() && orvik_findInputColumn(token, "NAME", &record) == 0)
        Log("  find " + Name(record) + "=" + Shown(record.data, record.dataSize));
    count = 0;
    orvik_getSortColumnCount(token, &count);
    for (int i = 0; i < count; ++i)
        if (orvik_getSortColumn(token, i, &record) == 0)
            Log("  sort " + Name(record) + " " + std::to_string(record.type) +
                (record.data == record.name ? " (one text)" : ""));
    count = 0;
    orvik_getReturnColumnCount(token, &count);
    for (int i = 0; i < count; ++i)
        if (orvik_getReturnColumn(token, i, &record) == 0) Log("  return " + Name(record));
    for (int i = 0; orvik_getPrimaryKeyColumn2(token, i, &record) == 0; ++i) {
        r.keys.push_back({Text(record, false), record.data != nullptr, Text(record, true), record.type});
        Log("  key " + Name(record) + "=" + Shown(record.data, record.dataSize));
    }
    return r;
}

bool Matches(std::string const& text, Field const& field) {
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string const t = lower(text);
    std::string const v = lower(field.value);
    if (field.op == Code("=")) return t == v;
    if (field.op == Code("cont")) return t.find(v) != std::string::npos;
    return t.compare(0, v.size(), v) == 0;
}

int ColumnIndex(Table const& table, std::string const& name) {
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (strcasecmp(table.columns[i].name.c_str(), name.c_str()) == 0) return static_cast<int>(i);
    return -1;
}

void Describe(void* token, Table const& table) {
    for (Column const& column : table.columns) {
        if (column.list.empty()) {
            orvik_addColumnInfo(token, column.name.c_str(), column.nulls ? 1 : 0, column.type, Code("none"));
            continue;
        }
        std::vector<char const*> values;
        for (std::string const& v : column.list) values.push_back(v.c_str());
        orvik_addColumnInfo2(token, column.name.c_str(), column.nulls ? 1 : 0, column.type, Code("none"),
                             values.data(), static_cast<int>(values.size()));
    }
    // Repeating fields: the interface describes every column as plain.
    SessionInfo* session = nullptr;
    if (orvik_getSessionInfo(token, &session) != 0) return;
    WebOutputParams* output = SessionOutput(session);
    std::size_t const first = output->fRepeats.size() - table.columns.size();
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (table.columns[i].repeat > 0) {
            output->fRepeats[first + i] = true;
            output->fRepeatSizes[first + i] = table.columns[i].repeat;
        }
}

// Plain and listed fields go through orvik_addResultRow; repeats and portals are then built into the
// row the interface made.
void Return(void* token, Table const& table, Row const& row, char const* charset) {
    std::vector<char const*> data;
    std::vector<std::uint32_t> lengths;
    std::vector<std::string> plain(table.columns.size());
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        Column const& column = table.columns[i];
        std::string const& field = i < row.fields.size() ? row.fields[i] : std::string();
        if (column.repeat == 0 && !column.portal) plain[i] = field;
        data.push_back(plain[i].c_str());
        lengths.push_back(static_cast<std::uint32_t>(plain[i].size()));
    }
    orvik_setRowID(token, row.id);
    if (orvik_addResultRow(token, data.data(), lengths.data(), static_cast<int>(data.size())) != 0) return;
    SessionInfo* session = nullptr;
    if (orvik_getSessionInfo(token, &session) != 0) return;
    ResultRow& made = SessionOutput(session)->fRows.back();
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        Column const& column = table.columns[i];
        if (column.repeat == 0 && !column.portal) continue;
        ResultColumn* cell = made.GetNthColumn(static_cast<long>(i));
        std::string const& field = i < row.fields.size() ? row.fields[i] : std::string();
        for (std::string const& part : Split(field, ';')) {
            auto* piece = new ResultColumn;
            piece->AddValue(handleInternalConversion(token, part.data(), static_cast<unsigned>(part.size()),
                                                     charset, column.type));
            if (column.repeat > 0)
                cell->AddRepeat(piece);
            else
                cell->AddRelatedColumn(piece);
        }
    }
}

int Search(void* token, Request const& r, bool findAll, char const* charset) {
    Table* table = FindTable(r.database, r.table);
    if (!table) return -1728;
    Describe(token, *table);
    std::vector<Row const*> found;
    for (Row const& row : table->rows) {
        bool keep = true;
        for (Field const& field : r.search) {
            if (findAll || field.name.empty() || field.name[0] == '-') continue;
            int const at = ColumnIndex(*table, field.name);
            if (at < 0 || !Matches(at < static_cast<int>(row.fields.size()) ? row.fields[at] : "", field))
                keep = false;
        }
        if (keep) found.push_back(&row);
    }
    orvik_setNumRowsFound(token, static_cast<int>(found.size()));
    if (gScript.probe) {
        orvik_value_t record{};
        Log("  return(-1) " + std::to_string(orvik_getReturnColumn(token, -1, &record)));
        std::vector<char const*> data(table->columns.size() + 1, "x");
        std::vector<std::uint32_t> lengths(data.size(), 1);
        Log("  row of one more field " + std::to_string(orvik_addResultRow(token, data.data(), lengths.data(),
                                                                           static_cast<int>(data.size()))));
    }
    int returned = 0;
    for (std::size_t i = r.skip > 0 ? static_cast<std::size_t>(r.skip) : 0; i < found.size(); ++i) {
        if (r.max >= 0 && returned >= r.max) break;
        Return(token, *table, *found[i], charset);
        ++returned;
    }
    return 0;
}

Row* Target(Table& table, Request const& r) {
    for (Row& row : table.rows) {
        if (r.recordID > 0 && row.id == r.recordID) return &row;
        if (r.recordID <= 0 && !r.keys.empty()) {
            int const at = ColumnIndex(table, r.keys[0].name);
            if (at >= 0 && at < static_cast<int>(row.fields.size()) && row.fields[at] == r.keys[0].value)
                return &row;
        }
    }
    return nullptr;
}

void Fill(Table const& table, Row& row, Request const& r) {
    row.fields.resize(table.columns.size());
    for (Field const& field : r.search) {
        int const at = ColumnIndex(table, field.name);
        if (at >= 0) row.fields[at] = field.value;
    }
}

int Act(void* token, datasource_action_t action, orvik_value_t const* param) {
    switch (action) {
        case kDSActionInit:
        case kDSActionEnd:
        case kDSActionCloseConnection:
            return 0;
        case kDSActionExists:
            return param && gScript.databases.count(Text(*param, true)) ? 0 : -1728;
        case kDSActionDatabaseNames:
            for (std::string const& name : gScript.order) {
                std::string const& only = gScript.databases[name].only;
                if (only.empty() || only == tSource) orvik_addDataSourceResult(token, name.c_str());
            }
            if (gScript.probe) orvik_addDataSourceResultUTF8(token, "caf\xC3\xA9 \xE2\x82\xAC");
            return 0;
        case kDSActionTableNames:
        case kDSActionSchemaNames: {
            auto db = gScript.databases.find(param ? Text(*param, true) : std::string());
            if (db == gScript.databases.end()) return 0;
            if (action == kDSActionSchemaNames) {
                for (std::string const& name : db->second.schemas)
                    orvik_addDataSourceResult(token, name.c_str());
            } else {
                for (auto const& [name, table] : db->second.tables)
                    orvik_addDataSourceResult(token, name.c_str());
            }
            return 0;
        }
        default:
            break;
    }
    if (!gScript.charset.empty()) orvik_setDSDefaultCharset(token, gScript.charset.c_str());
    Request const r = Read(token);
    char const* charset = gScript.charset.empty() ? "ISO-8859-1" : gScript.charset.c_str();
    Table* table = FindTable(r.database, r.table);
    switch (action) {
        case kDSActionSearch:
            return Search(token, r, false, charset);
        case kDSActionFindAll:
            return Search(token, r, true, charset);
        case kDSActionShow:
            if (!table) return -1728;
            Describe(token, *table);
            if (gScript.probe) orvik_addColumnInfo(token, "nulls two", 2, Code("TEXT"), Code("none"));
            return 0;
        case kDSActionAdd: {
            if (!table) return -1728;
            Row row;
            row.id = table->rows.empty() ? 1 : table->rows.back().id + 1;
            Fill(*table, row, r);
            table->rows.push_back(row);
            Describe(token, *table);
            Return(token, *table, row, charset);
            return 0;
        }
        case kDSActionUpdate: {
            Row* row = table ? Target(*table, r) : nullptr;
            if (!row) return -1728;
            Fill(*table, *row, r);
            Describe(token, *table);
            Return(token, *table, *row, charset);
            return 0;
        }
        case kDSActionDelete: {
            Row* row = table ? Target(*table, r) : nullptr;
            if (!row) return -1728;
            table->rows.erase(table->rows.begin() + (row - table->rows.data()));
            return 0;
        }
        case kDSActionSQL:
            Log("  sql " +
                (param ? Name(*param) + " " + Shown(param->data, param->dataSize) : std::string("(none)")));
            return 0;
        default:
            return 0;
    }
}

int ScriptedFunction(void* token, datasource_action_t action, orvik_value_t const* param) {
    std::lock_guard<std::recursive_mutex> hold(gLock);
    Log("action " + std::to_string(static_cast<int>(action)));
    int const result = Act(token, action, param);
    auto failure = gScript.failures.find(static_cast<int>(action));
    return failure != gScript.failures.end() ? failure->second : result;
}

template <char const* kName>
int ScriptedAs(void* token, datasource_action_t action, orvik_value_t const* param) {
    char const* const outer = tSource;
    tSource = kName;
    int const result = ScriptedFunction(token, action, param);
    tSource = outer;
    return result;
}

constexpr char kPlainName[] = "ScriptedDS";
constexpr char kMySQLName[] = "ScriptedMySQLDS";

}  // namespace

extern "C" void scripted_ds_load(char const* text) {
    std::lock_guard<std::recursive_mutex> hold(gLock);
    gScript = Script();
    Database* database = nullptr;
    Table* table = nullptr;
    std::istringstream in(text ? text : "");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "database") {
            std::string name;
            std::string option;
            words >> name >> option;
            gScript.order.push_back(name);
            database = &gScript.databases[name];
            if (option.rfind("only=", 0) == 0) database->only = option.substr(5);
            table = nullptr;
        } else if (word == "schema" && database) {
            std::string name;
            words >> name;
            database->schemas.push_back(name);
        } else if (word == "table" && database) {
            std::string name;
            words >> name;
            table = &database->tables[name];
        } else if (word == "column" && table) {
            Column column;
            std::string type;
            words >> column.name >> type;
            column.type = Code(type);
            column.portal = column.name.find("::") != std::string::npos;
            std::string option;
            while (words >> option) {
                if (option == "nulls") column.nulls = true;
                if (option.rfind("list=", 0) == 0) column.list = Split(option.substr(5), '|');
                if (option.rfind("repeat=", 0) == 0) column.repeat = std::stoi(option.substr(7));
            }
            table->columns.push_back(column);
        } else if (word == "row" && table) {
            std::vector<std::string> parts = Split(line.substr(line.find("row") + 3), '|');
            Row row;
            row.id = std::stoi(Trim(parts[0]));
            for (std::size_t i = 1; i < parts.size(); ++i) row.fields.push_back(Trim(parts[i]));
            table->rows.push_back(row);
        } else if (word == "fail") {
            int action = 0;
            int code = 0;
            words >> action >> code;
            gScript.failures[action] = code;
        } else if (word == "charset") {
            words >> gScript.charset;
        } else if (word == "probe") {
            gScript.probe = true;
        }
    }
}

extern "C" char const* scripted_ds_log() {
    std::lock_guard<std::recursive_mutex> hold(gLock);
    static MODULE_TLS std::string taken;
    taken = gLog;
    gLog.clear();
    return taken.c_str();
}

extern "C" void registerOrvikModule() {
    orvik_registerDSModule(kPlainName, &ScriptedAs<kPlainName>);
    orvik_registerDSModule(kMySQLName, &ScriptedAs<kMySQLName>);
}
