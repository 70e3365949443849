#include "session_manager/content.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "core/fs.hpp"
#include "database/sqlite.hpp"
#include "session_manager/hermes_wsl.hpp"
#include "session_manager/providers/dsh.hpp"
#include "session_manager/providers/gemini.hpp"
#include "session_manager/providers/opencode/sessions.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/registry.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStale = "会话已更新，请重新读取";
constexpr std::string_view kOutside = "引用的路径不在会话目录内";
constexpr std::string_view kTooLarge = "内容超过 32MB，请直接打开源文件查看";

AppError text_error(std::string_view t) { return AppError::message(std::string(t)); }

// Both sides are canonical paths here.
bool is_below(const fs::path& base, const fs::path& p) { return core::fs::is_path_within(base, p); }

Result<ContentSource> check_source_in_roots(std::string_view provider_id,
                                            const std::string& source_text,
                                            const std::vector<fs::path>& roots) {
  const auto source = TRY(canonicalize_existing(source_text, "session source"));
  bool any_root = false;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::exists(root, ec)) {
      continue;
    }
    any_root = true;
    const auto canon_root = TRY(canonicalize_existing(root, "session root"));
    if (is_below(canon_root, source)) {
      return ContentSource{std::string(provider_id), source_text, FileSource{source, canon_root}};
    }
  }
  if (any_root) {
    return fail(AppError::message(
        fmt::format("Session source path is outside provider roots: {}", source_text)));
  }
  return fail(
      AppError::message(fmt::format("Session root not found for provider {}: {}", provider_id,
                                    roots.empty() ? "<none>" : roots.front().string())));
}

Result<fs::path> resolve_relative_path(const fs::path& base, std::string_view rel) {
  const fs::path r(rel);
  if (rel.empty() || r.has_root_path()) {
    return fail(text_error(kOutside));
  }
  for (const auto& part : r) {
    if (part == "..") {
      return fail(text_error(kOutside));
    }
  }
  std::error_code ec;
  const auto canon_base = fs::canonical(base, ec);
  if (ec) {
    return fail(text_error("会话目录不存在"));
  }
  const auto target = fs::canonical(canon_base / r, ec);
  if (ec) {
    return fail(text_error("引用的文件不存在"));
  }
  if (!is_below(canon_base, target)) {
    return fail(text_error(kOutside));
  }
  return target;
}

}  // namespace

Result<std::string> read_file_with_limit(const fs::path& path, std::uint64_t limit,
                                         std::string_view too_large) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) {
    return fail(text_error("无法读取文件"));
  }
  if (fs::is_directory(st) || fs::is_symlink(st)) {
    return fail(text_error("引用的不是文件"));
  }
  // Opened without waiting: a FIFO or device under the name is not a file, never a hang.
  auto opened = core::fs::open_regular_file(path);
  if (!opened) {
    return fail(text_error("无法读取文件"));
  }
  if (!*opened) {
    return fail(text_error("引用的不是文件"));
  }
  core::fs::ReadFile& file = **opened;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    return fail(text_error("无法读取文件"));
  }
  if (size > limit) {
    return fail(text_error(too_large));
  }
  // Room for the size the metadata gave and one byte more, which tells a file that grew; it
  // only grows towards the limit when the file did.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > limit) {
        return fail(text_error(too_large));
      }
      bytes.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(limit + 1, std::uint64_t{bytes.size()} * 2)));
    }
    auto n = file.read(bytes.data() + got, bytes.size() - got);
    if (!n) {
      return fail(text_error("无法读取文件"));
    }
    if (*n == 0) {
      break;
    }
    got += *n;
  }
  if (got > limit) {
    return fail(text_error(too_large));
  }
  bytes.resize(got);
  return bytes;
}

namespace {

Result<std::string> text_at_pointer(const json::Value& doc, const std::string& pointer) {
  const json::Value* v = &doc;
  if (!pointer.empty()) {
    try {
      const json::Value::json_pointer p(pointer);
      if (!doc.contains(p)) {
        return fail(text_error(kStale));
      }
      v = &doc.at(p);
    } catch (const std::exception&) {
      return fail(text_error(kStale));
    }
  }
  if (v->is_string()) {
    return v->get<std::string>();
  }
  if (v->is_array()) {
    std::string out;
    bool any = false;
    for (const auto& e : *v) {
      const std::string* t = e.is_string()   ? &e.get_ref<const std::string&>()
                             : e.is_object() ? json::find_string(e, "text")
                                             : nullptr;
      if (t != nullptr) {
        out += any ? "\n" : "";
        out += *t;
        any = true;
      }
    }
    return any ? out : json::dump_pretty(*v);
  }
  if (v->is_object()) {
    return json::dump_pretty(*v);
  }
  return fail(text_error("引用的内容不是文本"));
}

Result<std::string> read_zst_window(const fs::path& path, std::uint64_t start,
                                    std::uint64_t end_limit) {
  auto window = providers::read_zstd_window(path, start, end_limit);
  if (!window) {
    return fail(
        text_error(window.error() == providers::ZstdReadError::Open ? "无法读取会话文件" : kStale));
  }
  return std::move(*window);
}

Result<std::string> read_jsonl_ref(const ContentSource& source, const JsonlRef& ref) {
  const auto* file = std::get_if<FileSource>(&source.kind);
  if (file == nullptr) {
    return fail(text_error(kStale));
  }
  fs::path path = file->path;
  if (source.provider_id == "grokbuild") {
    if (path.filename() != "summary.json") {
      return fail(text_error(kOutside));
    }
    std::error_code ec;
    path = fs::canonical(path.parent_path() / "chat_history.jsonl", ec);
    if (ec) {
      return fail(text_error("会话正文文件不存在"));
    }
    if (!is_below(file->root, path) || path.filename() != "chat_history.jsonl") {
      return fail(text_error(kOutside));
    }
  }
  if (ref.len == 0) {
    return fail(text_error(kStale));
  }
  if (ref.len > kMaxContentBytes) {
    return fail(text_error(kTooLarge));
  }
  if (ref.offset > UINT64_MAX - ref.len) {
    return fail(text_error(kStale));
  }
  const std::uint64_t end = ref.offset + ref.len;
  const std::uint64_t start = ref.offset == 0 ? 0 : ref.offset - 1;
  std::string window;
  const auto name = path.filename().string();
  if (path.extension() == ".zstd") {
    // DeepSeek harness logs are decompressed whole by their reader.
    auto text = providers::read_dsh_session_text(path);
    if (!text) {
      return fail(std::move(text.error()));
    }
    if (text->size() < end) {
      return fail(text_error(kStale));
    }
    window = text->substr(start, std::min<std::uint64_t>(end + 1, text->size()) - start);
  } else if (name.ends_with(".jsonl.zst")) {
    window = TRY(read_zst_window(path, start, end + 1));
    if (window.size() < end - start) {
      return fail(text_error(kStale));
    }
  } else {
    std::ifstream in;
    std::error_code ec = core::fs::open_regular_stream(path, in);
    const auto size = ec ? 0 : fs::file_size(path, ec);
    if (!in || ec) {
      return fail(text_error("无法读取会话文件"));
    }
    if (size < end) {
      return fail(text_error(kStale));
    }
    window.resize(std::min<std::uint64_t>(size, end + 1) - start);
    in.seekg(static_cast<std::streamoff>(start));
    in.read(window.data(), static_cast<std::streamsize>(window.size()));
    if (static_cast<std::size_t>(in.gcount()) != window.size()) {
      return fail(text_error(kStale));
    }
  }
  std::string_view w = window;
  if (ref.offset != 0) {
    if (w.front() != '\n') {
      return fail(text_error(kStale));
    }
    w.remove_prefix(1);
  }
  std::string_view line = w.substr(0, ref.len);
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
  } else if (w.size() > ref.len && w[ref.len] != '\n' && w[ref.len] != '\r') {
    return fail(text_error(kStale));
  }
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  if (line.empty() || line.find('\n') != std::string_view::npos) {
    return fail(text_error(kStale));
  }
  // Read as the loaders read the line: bytes that are not UTF-8 as U+FFFD.
  std::string lossy;
  auto doc = json::parse(core::utf8_lossy_view(line, lossy));
  if (!doc) {
    return fail(text_error(kStale));
  }
  return text_at_pointer(*doc, ref.pointer.str());
}

// A Gemini chat in either of its forms; a pointer at a reply's thoughts gives their full text
// rather than the raw array.
Result<std::string> read_gemini_file_text(std::string_view bytes, const std::string& pointer) {
  const auto doc = providers::read_gemini_session_file(bytes);
  if (!doc) {
    return fail(text_error(kStale));
  }
  if (pointer.ends_with("/thoughts")) {
    try {
      const json::Value::json_pointer p(pointer);
      if (doc->contains(p)) {
        if (auto thoughts = providers::format_gemini_thoughts(doc->at(p))) {
          return std::move(thoughts->text);
        }
      }
    } catch (const std::exception&) {
      return fail(text_error(kStale));
    }
  }
  return text_at_pointer(*doc, pointer);
}

// The cell text itself, or the text at the pointer of the JSON document it holds.
Result<std::string> cell_text_at_pointer(std::string cell, const std::string& pointer) {
  if (pointer.empty()) {
    return cell;
  }
  auto doc = json::parse(cell);
  if (!doc) {
    return fail(text_error(kStale));
  }
  return text_at_pointer(*doc, pointer);
}

bool allowed_cell(std::string_view provider, std::string_view table, std::string_view column) {
  struct Allowed {
    std::string_view provider;
    std::vector<std::string_view> tables, columns;
  };
  static const std::vector<Allowed> kAllowed = {
      {"opencode", {"part", "message", "session_message", "session_part"}, {"data", "content"}},
      {"hermes", {"messages"}, {"content", "reasoning", "tool_calls"}},
      {"zcode", {"part", "message"}, {"data"}},
  };
  for (const auto& a : kAllowed) {
    if (a.provider == provider) {
      return std::find(a.tables.begin(), a.tables.end(), table) != a.tables.end() &&
             std::find(a.columns.begin(), a.columns.end(), column) != a.columns.end();
    }
  }
  return false;
}

Result<std::string> read_sqlite_cell(const ContentSource& source, const SqliteRef& ref) {
  const auto* db = std::get_if<DatabaseSource>(&source.kind);
  if (db == nullptr) {
    return fail(text_error(kStale));
  }
  // Only listed names reach the statement text; everything else is bound.
  if (!allowed_cell(source.provider_id, ref.table, ref.column)) {
    return fail(text_error("不支持的内容引用"));
  }
  if (source.provider_id == "hermes" && is_hermes_wsl_db_path(db->database.string())) {
    json::Value request = json::Value::object();
    request["operation"] = "cell";
    request["session_id"] = db->session_id;
    request["id"] = ref.id;
    request["column"] = ref.column;
    request["max_bytes"] = kMaxContentBytes;
    auto reply = TRY(run_hermes_wsl_reader(db->database.string(), request));
    if (!reply.is_string()) {
      return fail(text_error("引用的内容不是文本"));
    }
    return cell_text_at_pointer(reply.get<std::string>(), ref.pointer);
  }
  database::OpenOptions opts;
  opts.read_only = true;
  auto conn = database::Connection::open(db->database, opts);
  if (!conn) {
    return fail(text_error("无法打开会话数据库"));
  }
  std::string sql =
      fmt::format("SELECT length(CAST({0} AS BLOB)), {0} FROM {1}", ref.column, ref.table);
  std::vector<database::SqlValue> params;
  if (ref.table == "session_part") {
    const auto colon = ref.id.rfind(':');
    if (colon == std::string::npos) {
      return fail(text_error(kStale));
    }
    std::string_view ord = std::string_view(ref.id).substr(colon + 1);
    if (ord.starts_with('+')) {
      ord.remove_prefix(1);
    }
    std::int64_t ordinal = 0;
    const auto r = std::from_chars(ord.data(), ord.data() + ord.size(), ordinal);
    if (ord.empty() || r.ec != std::errc() || r.ptr != ord.data() + ord.size()) {
      return fail(text_error(kStale));
    }
    sql += " WHERE message_id = ?1 AND ordinal = ?2 AND session_id = ?3";
    params = {ref.id.substr(0, colon), ordinal, db->session_id};
  } else {
    sql += " WHERE id = ?1 AND session_id = ?2";
    params = {ref.id, db->session_id};
  }
  std::optional<std::string> cell;
  bool too_large = false;
  bool not_text = false;
  auto read = [&]() -> Status {
    auto stmt = TRY(conn->prepare(sql));
    TRY_VOID(stmt.bind_all(params));
    if (!TRY(stmt.step())) {
      return {};
    }
    const auto row = stmt.row();
    if (!row.is_null(0) && static_cast<std::uint64_t>(row.int64(0)) > kMaxContentBytes) {
      too_large = true;
      return {};
    }
    switch (row.type(1)) {
      case database::StorageClass::Text:
        cell = std::string(row.text(1));
        break;
      case database::StorageClass::Blob: {
        const auto v = row.value(1);
        const auto& b = std::get<database::SqlValue::Blob>(v.variant());
        cell = utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        break;
      }
      default:
        not_text = true;
    }
    return {};
  };
  if (!read() || (!cell && !too_large && !not_text)) {
    return fail(text_error(kStale));
  }
  if (too_large) {
    return fail(text_error(kTooLarge));
  }
  if (not_text) {
    return fail(text_error("引用的内容不是文本"));
  }
  return cell_text_at_pointer(std::move(*cell), ref.pointer);
}

}  // namespace

std::optional<fs::path> sidecar_directory(const ContentSource& source) {
  const auto* file = std::get_if<FileSource>(&source.kind);
  if (file == nullptr) {
    return std::nullopt;
  }
  std::error_code ec;
  if (fs::is_regular_file(file->path, ec)) {
    auto p = file->path;
    p.replace_extension();
    return p;
  }
  return file->path;
}

Result<ContentSource> check_provider_database(std::string_view provider_id,
                                              const std::string& source_text,
                                              std::optional<DatabaseSource> parsed,
                                              const fs::path& provider_database) {
  if (!parsed) {
    return fail(AppError::message(fmt::format("Invalid SQLite session source: {}", source_text)));
  }
  const auto referenced = TRY(canonicalize_existing(parsed->database, "session database"));
  const auto own = TRY(canonicalize_existing(provider_database, "session database"));
  std::error_code ec;
  if (referenced != own && !fs::equivalent(referenced, own, ec)) {
    return fail(AppError::message("Session database is not the provider's own database"));
  }
  return ContentSource{std::string(provider_id), source_text,
                       DatabaseSource{referenced, std::move(parsed->session_id)}};
}

std::optional<DatabaseSource> parse_hermes_sqlite_source(std::string_view source) {
  if (!source.starts_with("sqlite:")) {
    return std::nullopt;
  }
  const auto rest = source.substr(7);
  const auto hash = rest.rfind('#');
  if (hash == std::string_view::npos || hash == 0 || hash + 1 >= rest.size()) {
    return std::nullopt;
  }
  return DatabaseSource{std::string(rest.substr(0, hash)), std::string(rest.substr(hash + 1))};
}

std::optional<DatabaseSource> parse_provider_sqlite_source(std::string_view provider_id,
                                                           std::string_view source) {
  if (provider_id == "hermes") {
    return parse_hermes_sqlite_source(source);
  }
  if (provider_id == "opencode") {
    if (auto p = providers::opencode::parse_opencode_sqlite_source(source)) {
      return DatabaseSource{std::move(p->first), std::move(p->second)};
    }
  }
  return std::nullopt;
}

Result<ContentSource> resolve_content_source(const SessionRegistry& registry,
                                             std::string_view provider_id,
                                             const std::string& source_path) {
  auto own_database = [&]() -> std::optional<fs::path> {
    for (const auto& e : registry.table()) {
      if (e.id == provider_id && e.own_database) {
        return e.own_database();
      }
    }
    return std::nullopt;
  };
  // ZCode and MCode sources name only the session ("zcode:" or "mcode:" and its id): the
  // database is always the tool's own.
  if (provider_id == "zcode" || provider_id == "mcode") {
    const bool zcode = provider_id == "zcode";
    const std::string_view prefix = zcode ? "zcode:" : "mcode:";
    auto database = own_database();
    if (!source_path.starts_with(prefix) || source_path.size() == prefix.size() || !database) {
      return fail(AppError::message(zcode ? "Invalid ZCode session source"
                                          : "Invalid MCode session source"));
    }
    auto canonical =
        TRY(canonicalize_existing(*database, zcode ? "ZCode session database" : "MCode database"));
    return ContentSource{std::string(provider_id), source_path,
                         DatabaseSource{std::move(canonical), source_path.substr(prefix.size())}};
  }
  if ((provider_id == "hermes" || provider_id == "opencode") && source_path.starts_with("sqlite:")) {
    if (auto database = own_database()) {
      return check_provider_database(provider_id, source_path,
                                     parse_provider_sqlite_source(provider_id, source_path),
                                     *database);
    }
  }
  const auto roots = TRY(registry.resolve_session_source(provider_id));
  return check_source_in_roots(provider_id, source_path, roots);
}

std::string content_source_path(const ContentSource& source) {
  if (const auto* f = std::get_if<FileSource>(&source.kind)) {
    return utf8_lossy(f->path.string());
  }
  return source.source_path;
}

Result<std::string> read_referenced_content(const ContentSource& source, const ContentRef& ref) {
  if (const auto* j = std::get_if<JsonlRef>(&ref)) {
    return read_jsonl_ref(source, *j);
  }
  if (const auto* boxed = std::get_if<Boxed<FileRef>>(&ref)) {
    const FileRef* f = &**boxed;
    const auto* file = std::get_if<FileSource>(&source.kind);
    if (file == nullptr) {
      return fail(text_error(kOutside));
    }
    const auto path = TRY(resolve_relative_path(file->root, f->rel_path));
    const auto bytes = TRY(read_file_with_limit(path, kMaxContentBytes, kTooLarge));
    if (source.provider_id == "gemini") {
      return read_gemini_file_text(bytes, f->pointer);
    }
    auto doc = json::parse(bytes);
    if (!doc) {
      return fail(text_error(kStale));
    }
    return text_at_pointer(*doc, f->pointer);
  }
  if (const auto* s = std::get_if<SidecarRef>(&ref)) {
    const auto dir = sidecar_directory(source);
    if (!dir) {
      return fail(text_error(kOutside));
    }
    std::error_code ec;
    const auto canon = fs::canonical(*dir, ec);
    if (ec) {
      return fail(text_error("附属输出目录不存在"));
    }
    if (!is_below(std::get<FileSource>(source.kind).root, canon)) {
      return fail(text_error(kOutside));
    }
    const auto path = TRY(resolve_relative_path(canon, s->rel_path));
    return utf8_lossy(TRY(read_file_with_limit(path, kMaxContentBytes, kTooLarge)));
  }
  return read_sqlite_cell(source, *std::get<Boxed<SqliteRef>>(ref));
}

ContentPage build_content_page(std::string_view text, std::optional<std::uint32_t> offset,
                               std::optional<std::uint32_t> limit) {
  const std::uint64_t total = providers::char_count(text);
  const std::uint64_t off = offset.value_or(0);
  std::uint64_t lim = limit.value_or(kMaxPageChars);
  lim = lim == 0 ? 1 : std::min<std::uint64_t>(lim, kMaxPageChars);
  ContentPage page;
  if (off < total) {
    const auto from = providers::byte_offset_of_char(text, off);
    const auto rest = text.substr(from);
    page.text = std::string(rest.substr(0, providers::byte_offset_of_char(rest, lim)));
  }
  const std::uint64_t end = off + lim;
  page.total_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
  page.truncated = end < total;
  if (page.truncated) {
    page.next_offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, UINT32_MAX));
  }
  return page;
}

std::string to_json_text(const ContentPage& page) {
  json::Value v = json::Value::object();
  v["text"] = page.text;
  v["totalLen"] = page.total_len;
  v["truncated"] = page.truncated;
  if (page.next_offset) {
    v["nextOffset"] = *page.next_offset;
  }
  return json::dump_compact(v);
}

Result<ContentPage> read_block_content(const SessionRegistry& registry,
                                       std::string_view provider_id, const std::string& source_path,
                                       const ContentRef& ref, std::optional<std::uint32_t> offset,
                                       std::optional<std::uint32_t> limit) {
  const auto source = TRY(resolve_content_source(registry, provider_id, source_path));
  const auto text = TRY(read_referenced_content(source, ref));
  return build_content_page(text, offset, limit);
}

Result<fs::path> resolve_reveal_path(std::string_view text) {
  std::string path(text);
  if (text.starts_with("file://")) {
    auto rest = text.substr(7);
    if (rest.starts_with("localhost/")) {
      rest.remove_prefix(9);
    }
    if (!rest.starts_with('/')) {
      return fail(text_error("路径无效"));
    }
    path.clear();
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '%') {
        path += rest[i];
        continue;
      }
      unsigned value = 0;
      if (i + 2 >= rest.size() ||
          std::from_chars(rest.data() + i + 1, rest.data() + i + 3, value, 16).ptr !=
              rest.data() + i + 3) {
        return fail(text_error("路径无效"));
      }
      path += static_cast<char>(value);
      i += 2;
    }
  }
  const fs::path p(path);
  if (path.empty() || p.is_relative()) {
    return fail(text_error("路径无效"));
  }
  std::error_code ec;
  auto canonical = fs::canonical(p, ec);
  if (ec) {
    return fail(text_error("路径不存在"));
  }
  return canonical;
}

}  // namespace tallowby::session_manager
