#include "page.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "crypto.hpp"
#include "error.hpp"
#include "reply.hpp"
#include "embedded_table.h"
#include "text.hpp"

namespace tavo {

// The page's files, each as is, Brotli and gzip (tavo-embed --forms raw,br,gz), so a reply is
// never compressed at request time.
namespace generated {
extern const EmbeddedFile kWebPage[];
extern const std::size_t kWebPageCount;
}  // namespace generated

namespace {

// The build writes its policy beside the page; it is read from here, never served.
constexpr std::string_view policy_file = "content-security-policy.txt";

struct Entry {
  const EmbeddedFile* file;
  std::string etag;  // a hash of the content, without quotes or the encoding's suffix
};

struct Table {
  std::unordered_map<std::string_view, Entry> files;
  std::string build_policy;
};

const Table& table() {
  static const Table t = [] {
    Table t;
    for (std::size_t i = 0; i < generated::kWebPageCount; ++i) {
      const EmbeddedFile& f = generated::kWebPage[i];
      if (!f.key) continue;
      if (!f.raw.data) continue;  // the build stores every form (CMakeLists.txt); this is none
      std::string_view raw(reinterpret_cast<const char*>(f.raw.data), f.raw.size);
      if (f.key == policy_file) {
        t.build_policy = std::string(raw);
        while (!t.build_policy.empty() &&
               (t.build_policy.back() == '\n' || t.build_policy.back() == '\r'))
          t.build_policy.pop_back();
        continue;
      }
      t.files.emplace(f.key, Entry{&f, sha256_hex(raw).substr(0, 32)});
    }
    return t;
  }();
  return t;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view content_type(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".webmanifest", "application/manifest+json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
  };
  for (auto [ext, type] : types)
    if (key.size() > ext.size() && key.substr(key.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

// A build's hashed asset ("assets/index-Cbf9L3Ch.js") never changes under its name; anything
// else (index.html, icons, a manifest, a service worker) is asked about again on every load.
bool immutable(std::string_view key) {
  if (key.rfind("assets/", 0) != 0) return false;
  auto name = key.substr(key.rfind('/') + 1);
  auto dot = name.find('.');
  auto dash = name.substr(0, dot).rfind('-');
  return dot != std::string_view::npos && dash != std::string_view::npos && dot - dash - 1 >= 8;
}

// Whether an If-None-Match list names `etag` (weak comparison, as RFC 9110 13.1.2 asks).
bool none_match_hits(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    auto comma = header.find(',');
    auto item = trim(header.substr(0, comma));
    if (item == "*") return true;
    if (item.rfind("W/", 0) == 0) item.remove_prefix(2);
    if (item == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

void add_security_headers(Response& res, const std::string& extra_connect) {
  res.headers.emplace_back("Content-Security-Policy", page_policy(extra_connect));
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Referrer-Policy", "no-referrer");
  res.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
  // How the page learns that this service served it, and so that its API is this origin's
  // /api (sync/address.ts); only the page's own origin can read it.
  res.headers.emplace_back("Server-Timing", "tavo-sync");
}

}  // namespace

bool is_api_path(std::string_view path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

std::string_view choose_encoding(std::string_view accept_encoding) {
  // The weight of br, gzip and "*"; -1 when not named.
  double br = -1, gz = -1, any = -1;
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto semi = item.find(';');
    auto coding = trim(item.substr(0, semi));
    double q = 1;
    if (semi != std::string_view::npos) {
      auto param = trim(item.substr(semi + 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string value(param.substr(2, 8));
        char* end = nullptr;
        q = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || q < 0 || q > 1) q = 0;  // a weight that is no weight
      }
    }
    if (iequal(coding, "br"))
      br = q;
    else if (iequal(coding, "gzip") || iequal(coding, "x-gzip"))
      gz = q;
    else if (coding == "*")
      any = q;
  }
  if (br < 0) br = any < 0 ? 0 : any;
  if (gz < 0) gz = any < 0 ? 0 : any;
  if (br > 0 && br >= gz) return "br";
  if (gz > 0) return "gzip";
  return "";
}

std::string page_policy(const std::string& extra_connect) {
  static const std::string base = table().build_policy;
  std::string out;
  bool frame_ancestors = false;
  std::string_view rest = base;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    auto directive = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (directive.empty()) continue;
    std::string item(directive);
    // Served by the service, the page talks to this origin's /api; the build's list also lets
    // the desktop app reach a service the user names, which a page on the web need not.
    if (directive.rfind("connect-src", 0) == 0) {
      item = "connect-src 'self'";
      if (!extra_connect.empty()) item += " " + extra_connect;
    }
    if (directive.rfind("frame-ancestors", 0) == 0) {
      item = "frame-ancestors 'none'";
      frame_ancestors = true;
    }
    if (!out.empty()) out += "; ";
    out += item;
  }
  if (!frame_ancestors) out += (out.empty() ? "" : "; ") + std::string("frame-ancestors 'none'");
  return out;
}

namespace {

std::string brotli(const std::string& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             input.size(), reinterpret_cast<const std::uint8_t*>(input.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string gzip(const std::string& input) {
  z_stream z{};
  // 15 + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip initialisation failed");
  std::string out(deflateBound(&z, input.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return out;
}

// index.html as served: the build writes its policy into the page as a meta element too
// (for a server that sends none), and a browser applies both, so the meta element is
// rewritten to the served policy: one policy, and --page-connect-src takes effect.
struct ServedIndex {
  std::string raw, br, gz, etag;
};

const ServedIndex* served_index(const EmbeddedFile& built, const std::string& extra_connect) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<ServedIndex>> made;
  std::lock_guard lock(mu);
  auto& slot = made[extra_connect];
  if (slot) return slot.get();
  std::string html(reinterpret_cast<const char*>(built.raw.data), built.raw.size);
  constexpr std::string_view open = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  auto start = html.find(open);
  auto end = start == std::string::npos ? start : html.find('"', start + open.size());
  if (end == std::string::npos) return nullptr;  // no meta policy: served as built
  // frame-ancestors works only as a header; a meta element naming it only earns a warning.
  std::string policy = page_policy(extra_connect);
  if (auto fa = policy.find("; frame-ancestors"); fa != std::string::npos) {
    auto next = policy.find(';', fa + 2);
    policy.erase(fa, next == std::string::npos ? std::string::npos : next - fa);
  }
  html.replace(start + open.size(), end - start - open.size(), policy);
  auto index = std::make_unique<ServedIndex>();
  index->br = brotli(html);
  index->gz = gzip(html);
  index->etag = sha256_hex(html).substr(0, 32);
  index->raw = std::move(html);
  slot = std::move(index);
  return slot.get();
}

}  // namespace

Response page_reply(const Request& req, std::string_view path, const std::string& extra_connect) {
  const Table& t = table();
  // The path is looked up as sent, undecoded: "%2e%2e", "..", "%2f" or a backslash only ever
  // miss the table.
  std::string_view key = path.substr(path.empty() ? 0 : 1);
  auto it = key.empty() ? t.files.end() : t.files.find(key);
  if (it == t.files.end()) {
    // A build's asset that is not there is a stale or mistyped reference: answering it with
    // index.html would hand a script tag an HTML page. The same for the files crawlers and
    // browsers ask any site about (/.well-known/..., a favicon or robots file a build lacks):
    // they get "not here", never the app.
    if (key.rfind("assets/", 0) == 0 || key.rfind(".well-known/", 0) == 0 || key == ".well-known" ||
        key == "favicon.ico" || key == "robots.txt") {
      Response res = error_reply(ApiError(errors::not_found));
      add_security_headers(res, extra_connect);
      return res;
    }
    it = t.files.find("index.html");
    if (it == t.files.end()) {
      Response res = error_reply(ApiError(errors::not_found));
      add_security_headers(res, extra_connect);
      return res;
    }
  }
  const Entry& entry = it->second;
  EmbeddedFile f = *entry.file;
  std::string_view file_etag = entry.etag;
  if (std::string_view(f.key) == "index.html") {
    if (const ServedIndex* index = served_index(f, extra_connect)) {
      auto form = [](const std::string& s) {
        return EmbeddedForm{reinterpret_cast<const unsigned char*>(s.data()), s.size()};
      };
      f = EmbeddedFile{f.key, form(index->raw), form(index->br), form(index->gz)};
      file_etag = index->etag;
    }
  }
  std::string_view encoding = choose_encoding(req.accept_encoding);
  // Only a stored form is sent: nothing is compressed at request time.
  if ((encoding == "br" && !f.brotli.data) || (encoding == "gzip" && !f.gzip.data)) encoding = "";
  std::string etag = "\"" + std::string(file_etag) +
                     (encoding == "br"     ? "-br"
                      : encoding == "gzip" ? "-gz"
                                           : "") +
                     "\"";

  Response res;
  res.headers = {{"Content-Type", std::string(content_type(entry.file->key))},
                 {"Cache-Control",
                  immutable(entry.file->key) ? "public, max-age=31536000, immutable" : "no-cache"},
                 {"ETag", etag},
                 {"Vary", "Accept-Encoding"}};
  add_security_headers(res, extra_connect);
  if (!req.if_none_match.empty() && none_match_hits(req.if_none_match, etag)) {
    res.status = 304;
    return res;
  }
  if (!encoding.empty()) res.headers.emplace_back("Content-Encoding", std::string(encoding));
  const EmbeddedForm& form = encoding == "br" ? f.brotli : encoding == "gzip" ? f.gzip : f.raw;
  const unsigned char* bytes = form.data;
  std::size_t size = form.size;
  if (req.method == "HEAD")
    res.head_length = size;
  else
    res.body.assign(reinterpret_cast<const char*>(bytes), size);
  return res;
}

}  // namespace tavo
