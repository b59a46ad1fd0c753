/*
 * Turns JSON text into a CommandValue and writes replies back as JSON. Reading is recursive
 * descent over a single cursor: each parse step moves it past what it accepted, and a false from
 * any depth travels up and refuses the whole text. Writing sends every free string through
 * jsonString(), so a message or value cannot break the reply's structure.
 */
#include "command_json.h"

#include <charconv>
#include <cmath>

#include "utf8.h"

namespace tavo {
namespace {

using Kind = CommandValue::Kind;

// Expects a code point up to U+10FFFF that is no surrogate; callers see to that. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Works on a view, so the text must outlive the parser. After a failure the cursor and the output
// are left half done; document() discards them. at_ never passes the end of the text, which
// substr() in consume() relies on.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<CommandValue> document() {
    CommandValue value;
    if (!parseValue(value, 0)) return std::nullopt;
    skipSpace();
    // Anything but white space after the value refuses the text, so "1 2" is no value.
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool consume(std::string_view word) {
    // substr() shortens itself at the end of the text, so a cut-off word simply does not match,
    // and the cursor stays put.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool parseValue(CommandValue& out, int depth) {
    skipSpace();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{' || c == '[') {
      // Bounds the recursion. document() starts at 0, so 32 open brackets inside each other pass
      // and the 33rd is refused.
      if (depth >= kMaxJsonNesting) return false;
      return c == '{' ? parseObject(out, depth + 1) : parseArray(out, depth + 1);
    }
    if (c == '"') {
      out.kind = Kind::string;
      return parseString(out.text);
    }
    if (consume("true")) {
      out.kind = Kind::boolean;
      out.boolean = true;
      return true;
    }
    if (consume("false")) {
      out.kind = Kind::boolean;
      out.boolean = false;
      return true;
    }
    if (consume("null")) {
      out.kind = Kind::null;
      return true;
    }
    return parseNumber(out);
  }

  bool parseObject(CommandValue& out, int depth) {
    out.kind = Kind::object;
    ++at_;
    skipSpace();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skipSpace();
      std::string name;
      // parseString() skips its first character unseen, so the quote is checked here. This also
      // refuses a trailing comma: in {"a":1,} a brace stands where a name must be.
      if (at_ >= text_.size() || text_[at_] != '"' || !parseString(name)) return false;
      skipSpace();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      CommandValue value;
      if (!parseValue(value, depth)) return false;
      bool replaced = false;
      // A repeated name overwrites the value in place and keeps its first position:
      // {"a":1,"b":2,"a":3} ends as a=3, b=2.
      for (auto& [key, existing] : out.members) {
        if (key == name) {
          existing = std::move(value);
          replaced = true;
          break;
        }
      }
      if (!replaced) out.members.emplace_back(std::move(name), std::move(value));
      skipSpace();
      if (at_ >= text_.size()) return false;
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (text_[at_] != '}') return false;
      ++at_;
      return true;
    }
  }

  bool parseArray(CommandValue& out, int depth) {
    out.kind = Kind::array;
    ++at_;
    skipSpace();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      CommandValue item;
      // After a comma an item must follow; in [1,] the bracket falls through to parseNumber(),
      // which refuses it.
      if (!parseValue(item, depth)) return false;
      out.items.push_back(std::move(item));
      skipSpace();
      if (at_ >= text_.size()) return false;
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (text_[at_] != ']') return false;
      ++at_;
      return true;
    }
  }

  // Moves the cursor only when all four digits are valid, in either case. "00e9" gives 14 * 16 + 9
  // = 233.
  std::optional<unsigned> hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_ + i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    at_ += 4;
    return value;
  }

  bool parseString(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      // JSON allows control characters in a string only as escapes.
      if (c < 0x20) return false;
      if (c != '\\') {
        std::size_t length = 0;
        // Checks the UTF-8 of the whole character before copying its bytes, so invalid input
        // refuses the text rather than reaching a command.
        if (!decodeUtf8At(text_, at_, length)) return false;
        out.append(text_.substr(at_, length));
        at_ += length;
        continue;
      }
      if (++at_ >= text_.size()) return false;
      char escape = text_[at_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return false;
          char32_t code = *unit;
          if (code >= 0xd800 && code <= 0xdbff) {
            // A high surrogate counts only with the low one right after it.
            std::size_t mark = at_;
            if (consume("\\u")) {
              auto low = hex4();
              if (low && *low >= 0xdc00 && *low <= 0xdfff) {
                code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
              } else {
                at_ = mark;
                code = 0xfffd;
              }
            } else {
              code = 0xfffd;
            }
          } else if (code >= 0xdc00 && code <= 0xdfff) {
            code = 0xfffd;
          }
          appendUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  bool parseNumber(CommandValue& out) {
    // The grammar of RFC 8259 first; from_chars alone would also take "01", "+1" or ".5".
    std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    auto digits = [this] {
      std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    // A leading zero stands alone. For "01" this reads 0 and leaves the "1", which the caller then
    // refuses as neither a separator nor the end.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      // Also where text that starts no JSON value at all ends up, since parseValue() tries numbers
      // last.
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (digits() == 0) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return false;
    }
    double value = 0;
    // from_chars ignores the locale, so the decimal point is a dot on every system.
    auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at_, value);
    // Out of range has no double (the page's JSON.stringify never writes one).
    if (end != text_.data() + at_ || error != std::errc()) return false;
    out.kind = Kind::number;
    out.number = value;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

void appendEscape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

}  // namespace

std::optional<CommandValue> parseCommandJson(std::string_view text) {
  return Parser(text).document();
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t at = 0; at < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == 0) {
      appendEscape(out, 0);
      ++at;
      continue;
    }
    std::size_t length = 0;
    auto code = decodeUtf8At(text, at, length);
    if (!code) {
      appendEscape(out, 0xfffd);
      ++at;
      continue;
    }
    at += length;
    switch (*code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&': case '\'': case 0x2028: case 0x2029:
        appendEscape(out, *code);
        break;
      default:
        if (*code < 0x20 || *code == 0x7f) {
          appendEscape(out, *code);
        } else {
          appendUtf8(out, *code);
        }
    }
  }
  return out + "\"";
}

// No value is written as null, while an empty string stays "", so the page can tell them apart.
std::string hostReplyJson(long long id, const std::optional<std::string>& value) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":" +
         (value ? jsonString(*value) : std::string("null")) + "}";
}

std::string hostErrorJson(long long id, std::string_view message) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":" + jsonString(message) + "}";
}

std::optional<long long> hostCallId(const CommandValue& call) {
  const CommandValue& id = call.member("id");
  // The range is tested in this negated form so that NaN fails too, and before the cast, which is
  // undefined for a double outside long long. Above 2^53 - 1 neighbouring integers can share one
  // double. The floor test refuses fractions such as 1.5.
  if (id.kind != Kind::number || !(id.number >= 1 && id.number <= 9007199254740991.0) ||
      std::floor(id.number) != id.number) {
    return std::nullopt;
  }
  return static_cast<long long>(id.number);
}

}  // namespace tavo
