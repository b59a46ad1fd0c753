// Writes a C++ table (embedded_table.h) holding every file under a folder in the forms asked for:
// raw (as is), br (Brotli), gz (gzip); the service keeps all three to send a stored encoding, the
// desktop app the one its platform reads. Without --forms, raw.
// Usage: tavo-embed [--forms raw,br,gz] --symbol NAME --root DIR --out FILE.cpp
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> compress(const std::vector<unsigned char>& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  std::vector<unsigned char> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             input.size(), input.data(), &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::vector<unsigned char> gzip(const std::vector<unsigned char>& input) {
  z_stream z{};
  // 15 + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip initialisation failed");
  std::vector<unsigned char> out(deflateBound(&z, input.size()) + 64);
  z.next_in = const_cast<unsigned char*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return out;
}

void writeArray(std::ostream& out, const std::string& name,
                const std::vector<unsigned char>& bytes) {
  out << "static const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 24 == 0 ? "\n" : "") << static_cast<unsigned>(bytes[i]) << ',';
  }
  if (bytes.empty()) out << '0';
  out << "};\n";
}

std::string cString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Forms {
  bool raw = false, brotli = false, gzip = false;
};

// "raw,br,gz" or a part of it; nothing for an unknown or empty list.
std::optional<Forms> parseForms(const std::string& list) {
  Forms forms;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t comma = list.find(',', at);
    std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (name == "raw") {
      forms.raw = true;
    } else if (name == "br") {
      forms.brotli = true;
    } else if (name == "gz") {
      forms.gzip = true;
    } else {
      return std::nullopt;
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return forms;
}

std::string form(const std::string& array, std::size_t size) {
  return "{" + array + ", " + std::to_string(size) + "}";
}

constexpr const char* kUsage =
    "usage: tavo-embed [--forms raw,br,gz] --symbol NAME --root DIR --out FILE.cpp\n";

}  // namespace

int main(int argc, char** argv) {
  Forms forms{true, false, false};
  std::string symbol, root, outPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 < argc && arg == "--forms") {
      auto parsed = parseForms(argv[++i]);
      if (!parsed) {
        std::cerr << "tavo-embed: --forms takes raw, br and gz, separated by commas\n" << kUsage;
        return 2;
      }
      forms = *parsed;
    } else if (i + 1 < argc && arg == "--symbol") {
      symbol = argv[++i];
    } else if (i + 1 < argc && arg == "--root") {
      root = argv[++i];
    } else if (i + 1 < argc && arg == "--out") {
      outPath = argv[++i];
    } else {
      std::cerr << "tavo-embed: unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (symbol.empty() || root.empty() || outPath.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::string key = fs::relative(entry.path(), root).generic_string();
      if (key.find('"') != std::string::npos || key.find('\n') != std::string::npos) {
        throw std::runtime_error("unsupported file name: " + key);
      }
      files.emplace_back(key, entry.path());
    }
    std::sort(files.begin(), files.end());

    fs::create_directories(fs::path(outPath).parent_path());
    std::ofstream out(outPath + ".tmp", std::ios::trunc);
    out << "// Generated by tavo-embed from the files under " << fs::path(root).filename()
        << "; do not edit.\n#include \"embedded_table.h\"\n\nnamespace tavo::generated {\n";
    std::vector<std::string> rows;
    for (const auto& [key, path] : files) {
      auto raw = readAll(path);
      std::string f = "f" + std::to_string(rows.size());
      std::string row = "  {" + cString(key) + ", ";
      if (forms.raw) {
        writeArray(out, f, raw);
        row += form(f, raw.size());
      } else {
        row += form("nullptr", raw.size());  // the size still tells a decoder what to expect
      }
      if (forms.brotli) {
        auto br = compress(raw);
        writeArray(out, f + "br", br);
        row += ", " + form(f + "br", br.size());
      } else {
        row += ", {nullptr, 0}";
      }
      if (forms.gzip) {
        auto gz = gzip(raw);
        writeArray(out, f + "gz", gz);
        row += ", " + form(f + "gz", gz.size());
      } else {
        row += ", {nullptr, 0}";
      }
      rows.push_back(row + "},\n");
    }
    out << "\nextern const EmbeddedFile " << symbol << "[] = {\n";
    for (const auto& row : rows) out << row;
    if (rows.empty()) out << "  {nullptr, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}},\n";
    out << "};\nextern const std::size_t " << symbol << "Count = " << rows.size()
        << ";\n\n}  // namespace tavo::generated\n";
    out.close();
    if (!out) throw std::runtime_error("cannot write " + outPath);
    fs::rename(outPath + ".tmp", outPath);
  } catch (const std::exception& error) {
    std::cerr << "tavo-embed: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
