/*
 * Turns lines of text from standard input into calls on a running ShellApp and prints each outcome
 * as a line of JSON. A reading thread started by startDriver cuts the input into lines and posts
 * each one, so that handle parses and runs it on the event loop. There Reader builds a
 * CommandValue, and the call goes either to a "test:" branch or to the app's hostCall, with a
 * LineReply that writes the answer when it is settled. configure has to run before the shell
 * starts, because it puts the driver's hooks into the options.
 */
#include "test_driver.h"

#include <shellapi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host_commands.h"
#include "instance.h"
#include "web_view.h"
#include "win_text.h"

namespace tavo::win::test {
namespace {

// A small JSON reader for the driver's input lines.
class Reader {
 public:
  // Keeps only a view, so the text must outlive the reader; what value() hands out is copied.
  explicit Reader(std::string_view text) : text_(text) {}

  // Recursive descent: the first character after white space picks the kind, and objects and
  // arrays call back in with depth + 1. The outermost value has depth 0 and anything beyond 16 is
  // refused, which bounds the recursion. After a false result `out` may be partly filled and must
  // not be used.
  bool value(CommandValue& out, int depth = 0) {
    using Kind = CommandValue::Kind;
    space();
    if (depth > 16 || at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      ++at_;
      out.kind = Kind::object;
      space();
      // The empty object needs its own exit, since the loop below insists on a name after the
      // brace and after each comma.
      if (peek('}')) return true;
      do {
        std::string name;
        space();
        if (!string(name)) return false;
        space();
        if (!peek(':')) return false;
        CommandValue member;
        if (!value(member, depth + 1)) return false;
        // A repeated name is appended as a further entry; nothing is merged or replaced here.
        out.members.emplace_back(std::move(name), std::move(member));
        space();
      } while (peek(','));
      return peek('}');
    }
    if (c == '[') {
      ++at_;
      out.kind = Kind::array;
      space();
      if (peek(']')) return true;
      do {
        CommandValue item;
        if (!value(item, depth + 1)) return false;
        out.items.push_back(std::move(item));
        space();
      } while (peek(','));
      return peek(']');
    }
    if (c == '"') {
      // The opening quote has not been consumed yet: string() expects to take it itself.
      out.kind = Kind::string;
      return string(out.text);
    }
    if (word("true")) return out.kind = Kind::boolean, out.boolean = true, true;
    if (word("false")) return out.kind = Kind::boolean, out.boolean = false, true;
    if (word("null")) return out.kind = Kind::null, true;
    std::size_t start = at_;
    while (at_ < text_.size() && std::strchr("+-.0123456789eE", text_[at_])) ++at_;
    // No number character at all means that no value starts here. This is also how a trailing
    // comma fails: in "[1,]" the second item begins at the bracket.
    if (start == at_) return false;
    out.kind = Kind::number;
    // strtod needs a terminated string, which a piece of a view is not, hence the copy.
    out.number = std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
    return true;
  }

 private:
  void space() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_])) ++at_;
  }
  // Skips white space, then consumes the character only if it matches; on a mismatch the caller
  // can try another one at the same place.
  bool peek(char c) {
    space();
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  // Encodes one code point as UTF-8, with the lead byte taking the top bits and each further byte
  // six more. For example 0x20AC falls in the three-byte range and gives E2 82 AC.
  static void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(char32_t& out) {
    if (at_ + 4 > text_.size()) return false;
    out = static_cast<char32_t>(std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16));
    at_ += 4;
    return true;
  }
  bool string(std::string& out) {
    if (!peek('"')) return false;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            char32_t low = 0;
            if (!hex4(low)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append(out, cp);
          break;
        }
        // Covers the escaped quote, backslash and slash, which stand for themselves; an unknown
        // escape just loses its backslash.
        default:
          out += e;
          break;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Text and newline go out in a single WriteFile, past the C library's buffering, so the other end
// need not wait for a flush.
void writeLine(const std::string& line) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Holds a command to settling its reply once. The first settlement prints the answer, a later one
// prints an error line under the same id, and a reply released by its last owner without an answer
// reports that from the destructor. `id` is inserted unquoted, so it must already be valid JSON;
// handle passes a decimal number.
class LineReply : public CommandReply {
 public:
  explicit LineReply(std::string id) : id_(std::move(id)) {}
  ~LineReply() override {
    if (!settled_) writeLine("{\"id\":" + id_ + ",\"ok\":false,\"error\":\"never settled\"}");
  }
  void resolveText(const std::string& text) override { settle("\"value\":" + quoted(text), true); }
  void resolveNull() override { settle("\"value\":null", true); }
  void fail(const std::string& message) override { settle("\"error\":" + quoted(message), false); }
  // For a value that is already JSON, such as the object from state(); resolveText would turn it
  // into a quoted string.
  void raw(const std::string& json) { settle("\"value\":" + json, true); }

 private:
  void settle(const std::string& body, bool ok) {
    if (settled_) {
      writeLine("{\"id\":" + id_ + ",\"ok\":false,\"error\":\"settled twice\"}");
      return;
    }
    settled_ = true;
    writeLine("{\"id\":" + id_ + ",\"ok\":" + (ok ? "true" : "false") + "," + body + "}");
  }
  std::string id_;
  bool settled_ = false;
};

std::string boolean(bool value) { return value ? "true" : "false"; }

// Builds the test:state object by asking the live window and tray. The details of the window or
// the tray are left out when there is none, so a reader has to allow for missing keys.
std::string state(ShellApp& app) {
  std::string out = "{";
  MainWindow* main = app.window("main");
  out += "\"window\":" + boolean(main != nullptr);
  if (main) {
    HWND window = main->handle();
    RECT client{};
    GetClientRect(window, &client);
    UINT dpi = GetDpiForWindow(window);
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 255);
    MINMAXINFO limits{};
    SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    // Adjusting an empty rectangle leaves just the frame, which is then taken off the smallest
    // tracking size. With a frame of 16 by 39 and a limit of 416 by 339, the client minimum is 400
    // by 300.
    RECT least{0, 0, 0, 0};
    AdjustWindowRectExForDpi(&least, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_APPWINDOW, dpi);
    out += ",\"visible\":" + boolean(main->visible());
    out += ",\"minimised\":" + boolean(main->minimised());
    out += ",\"foreground\":" + boolean(GetForegroundWindow() == window);
    out += ",\"topmost\":" + boolean((GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
    out += ",\"keepOnTop\":" + boolean(main->keepOnTop());
    out += ",\"title\":" + quoted(narrow(title));
    out += ",\"dpi\":" + std::to_string(dpi);
    out += ",\"clientWidth\":" + std::to_string(client.right - client.left);
    out += ",\"clientHeight\":" + std::to_string(client.bottom - client.top);
    // The least client size the window allows, in pixels.
    out += ",\"minClientWidth\":" +
           std::to_string(limits.ptMinTrackSize.x - (least.right - least.left));
    out += ",\"minClientHeight\":" +
           std::to_string(limits.ptMinTrackSize.y - (least.bottom - least.top));
  }
  if (Tray* tray = app.tray()) {
    out += ",\"trayShown\":" + boolean(tray->shown());
    out += ",\"trayAdded\":" + std::to_string(tray->timesAdded());
    out += ",\"tooltip\":" + quoted(narrow(kTrayTooltip));
    out += ",\"menu\":[";
    bool first = true;
    for (const auto& item : trayMenu()) {
      out += (first ? "" : ",") + quoted(item.id + "=" + narrow(item.text));
      first = false;
    }
    out += "]";
  }
  out += ",\"handovers\":" + std::to_string(app.handoversReceived());
  out += ",\"lastHandover\":[" + quoted(app.lastHandover().workingDirectory);
  for (const auto& argument : app.lastHandover().arguments) out += "," + quoted(argument);
  out += "]";
  out += ",\"commands\":" + quoted(describeHostCommands(hostCommands()));
  out += ",\"origin\":" + quoted(kPageOrigin);
  return out + "}";
}

// Unknown names give 0, which is WM_NULL and none of the messages listed, so handle can use it as
// the failure value.
UINT mouseMessage(const std::string& name) {
  if (name == "lbuttonup") return WM_LBUTTONUP;
  if (name == "lbuttondown") return WM_LBUTTONDOWN;
  if (name == "lbuttondblclk") return WM_LBUTTONDBLCLK;
  if (name == "rbuttonup") return WM_RBUTTONUP;
  if (name == "rbuttondown") return WM_RBUTTONDOWN;
  if (name == "mbuttonup") return WM_MBUTTONUP;
  if (name == "mousemove") return WM_MOUSEMOVE;
  return 0;
}

void handle(ShellApp& app, const std::string& line) {
  CommandValue call;
  if (!Reader(line).value(call) || call.kind != CommandValue::Kind::object) {
    writeLine("{\"id\":0,\"ok\":false,\"error\":\"unreadable line\"}");
    return;
  }
  const CommandValue& idValue = call.member("id");
  // The id is rounded to an integer; one that is not a number is answered as 0, the id also used
  // for unsolicited lines.
  std::string id = idValue.kind == CommandValue::Kind::number
                       ? std::to_string(static_cast<long long>(std::llround(idValue.number)))
                       : "0";
  auto reply = std::make_shared<LineReply>(id);
  std::string command = call.member("command").text;
  const CommandValue& args = call.member("args");
  if (command == "test:state") return reply->raw(state(app));
  // The message is posted, so the null answer says that it was queued, not that the tray has acted
  // on it. The 1 in wParam must equal kIconId in tray.cpp, or Tray::procedure passes over the
  // message.
  if (command == "test:tray") {
    UINT message = mouseMessage(args.member("message").text);
    if (!app.tray() || !message) return reply->fail("no tray or unknown message");
    // What the notification area sends the icon's window (the legacy form: lParam = message).
    PostMessageW(app.tray()->window(), kTrayCallback, 1, message);
    return reply->resolveNull();
  }
  if (command == "test:taskbarCreated") {
    if (!app.tray()) return reply->fail("no tray");
    // Registering the same string again yields the same message number that Tray::create obtained,
    // and posting to the tray's window alone leaves other programs out of it.
    PostMessageW(app.tray()->window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    return reply->resolveNull();
  }
  const CommandValue& label = call.member("window");
  const CommandValue& page = call.member("page");
  app.hostCall(label.kind == CommandValue::Kind::string ? label.text : "main",
               page.kind == CommandValue::Kind::string ? page.text
                                                       : std::string(kPageOrigin) + "/index.html",
               command, args, reply);
}

// "ready" is written before the thread exists, so it precedes every answer to an input line.
// Reading blocks, which is why it has a thread of its own; the thread ends when the input is
// closed or fails.
void startDriver(ShellApp& app) {
  writeLine("{\"id\":0,\"ok\":true,\"value\":\"ready\"}");
  std::thread([&app] {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      // A read may end in the middle of a line, so the remainder waits in `pending`: after
      // "ab\ncd", "ab" is posted and "cd" kept. A last line without a newline is never run.
      pending.append(buffer, got);
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.empty()) continue;
        // The call runs on the event loop, as a page's would.
        app.post([&app, line] { handle(app, line); });
      }
    }
  }).detach();
}

}  // namespace

// --test-send-legacy: what an older second start sends (tag 1542: the strings joined by "|").
[[noreturn]] void sendLegacyHandover() {
  // HWND_MESSAGE as the parent is needed because an ordinary search does not find message-only
  // windows. Exit status 3 means that no such window exists.
  HWND target = FindWindowExW(HWND_MESSAGE, nullptr, L"com.tavo.app-sic", L"com.tavo.app-siw");
  if (!target) ExitProcess(3);
  InstanceHandover handover = currentHandover();
  std::string payload = handover.workingDirectory;
  for (const auto& argument : handover.arguments) payload += "|" + argument;
  // The size sent includes the NUL and the text behind it, so the receiver gets more bytes than
  // the string proper, for instance C:\w|a|b and then the rest.
  payload += '\0';
  payload += "ignored after the NUL";
  COPYDATASTRUCT data{kHandoverTagLegacy, static_cast<DWORD>(payload.size()), payload.data()};
  DWORD_PTR result = 0;
  // WM_COPYDATA has to be sent, not posted, as the payload belongs to this call. Status 0 needs
  // both delivery within ten seconds and a non-zero result from the window; otherwise it is 4.
  LRESULT sent = SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                     SMTO_NORMAL, 10000, &result);
  ExitProcess(sent && result ? 0 : 4);
}

// Starts at 1 to pass over the program's own name. --test-send-legacy ends the process on the
// spot, so arguments after it are not looked at.
void configure(ShellOptions& options) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!arguments) return;
  for (int i = 1; i < count; ++i) {
    std::wstring argument = arguments[i];
    if (argument == L"--test-send-legacy") sendLegacyHandover();
    if (argument == L"--test-driver") {
      options.onInstanceLocked = [] { writeLine("{\"id\":0,\"ok\":true,\"value\":\"locked\"}"); };
      options.withoutWebView = true;
      options.onRunning = startDriver;
    } else if (argument.rfind(L"--test-instance-delay=", 0) == 0) {
      // 22 is the length of "--test-instance-delay=", so "--test-instance-delay=250" gives 250; a
      // value that does not begin with a number gives 0.
      options.instanceWindowDelayMs =
          static_cast<DWORD>(std::wcstoul(argument.c_str() + 22, nullptr, 10));
    }
  }
  LocalFree(arguments);
}

}  // namespace tavo::win::test
