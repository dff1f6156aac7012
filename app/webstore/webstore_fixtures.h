// Fixture stores for the web-store tests: WebKit's ItemTable databases,
// origin files and the folder layouts of a web data folder, made by the test.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "app/webstore/reader.h"

namespace legacywebstore::testing {

// A column value: text (stored as SQLite text), UTF-16 units (stored as a
// little-endian blob), raw blob bytes, an integer or null.
struct Blob {
  std::string bytes;
};
struct Null {};
using Value = std::variant<std::string, std::u16string, Blob, int64_t, Null>;

inline void bindValue(sqlite3_stmt* st, int i, const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) sqlite3_bind_text(st, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  else if (auto u = std::get_if<std::u16string>(&v)) {
    std::string b;
    for (char16_t c : *u) {
      b.push_back(static_cast<char>(c & 0xff));
      b.push_back(static_cast<char>(c >> 8));
    }
    sqlite3_bind_blob(st, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  } else if (auto bl = std::get_if<Blob>(&v)) {
    sqlite3_bind_blob(st, i, bl->bytes.data(), static_cast<int>(bl->bytes.size()), SQLITE_TRANSIENT);
  } else if (auto n = std::get_if<int64_t>(&v)) {
    sqlite3_bind_int64(st, i, *n);
  } else {
    sqlite3_bind_null(st, i);
  }
}

// Makes a WebKit-style store at `path` with `rows`; `schema` replaces the
// table's definition.
inline void makeStore(const std::string& path, const std::vector<std::pair<Value, Value>>& rows,
                      const std::string& schema = "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE PRIMARY "
                                                  "KEY NOT NULL, value BLOB NOT NULL ON CONFLICT FAIL)") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO ItemTable (key, value) VALUES (?1, ?2)", -1, &st, nullptr);
  for (const auto& [k, v] : rows) {
    bindValue(st, 1, k);
    bindValue(st, 2, v);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// WebKit's origin file for two equal origins.
inline std::string originRecord(const std::string& scheme, const std::string& host, bool wide,
                                std::optional<uint16_t> port = std::nullopt) {
  auto str = [&](const std::string& s) {
    std::string out;
    uint32_t n = static_cast<uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.push_back(wide ? 0 : 1);
    for (char c : s) {
      out.push_back(c);
      if (wide) out.push_back(0);
    }
    return out;
  };
  std::string one = str(scheme) + str(host);
  if (port) {
    one.push_back(1);
    one.push_back(static_cast<char>(*port & 0xff));
    one.push_back(static_cast<char>(*port >> 8));
  } else {
    one.push_back(0);
  }
  return one + one;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace legacywebstore::testing
