/*
 * Composes a sign-in code mail and hands it to an SMTP relay through libcurl. The constructor
 * decides once, from the URL's host, whether the connection has to use TLS. Sending builds the
 * whole text first, then sets up a new curl handle that pulls the text through a read callback.
 * The call blocks until the relay has answered or a timeout ends the transfer, and a failure
 * leaves as std::runtime_error.
 */
#include "mailer.hpp"

#include <curl/curl.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "address.hpp"
#include "crypto.hpp"

namespace tavo {
namespace {

std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  std::string out = host;
  curl_free(host);
  // libcurl returns an IPv6 host in its brackets: "[::1]" becomes "::1".
  if (out.size() > 2 && out.front() == '[') out = out.substr(1, out.size() - 2);
  return out;
}

// A read position in a text it does not own; the string must outlive the transfer.
struct Upload {
  const std::string* text;
  std::size_t at = 0;
};

// Copies the next piece and moves on. A 700-byte text read through a 512-byte buffer goes out as
// 512, 188 and then 0, which tells curl that the upload is complete.
std::size_t read_chunk(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t len = std::min(size * n, up->text->size() - up->at);
  std::memcpy(buf, up->text->data() + up->at, len);
  up->at += len;
  return len;
}

}  // namespace

SmtpMailer::SmtpMailer(std::string url, std::string from, std::string from_name, std::string user,
                       std::string password)
    : url_(std::move(url)),
      from_(std::move(from)),
      from_name_(std::move(from_name)),
      user_(std::move(user)),
      password_(std::move(password)) {
  // A relay on this machine may speak plain SMTP; anything else must use TLS.
  require_tls_ = !is_loopback_host(host_of(url_));
}

std::string SmtpMailer::compose(const std::string& from, const std::string& from_name,
                                const std::string& to, const std::string& code) {
  // The name as a quoted string, or as an encoded word when it is not plain ASCII.
  std::string name = from_name.empty() ? "Tavo" : from_name;
  bool ascii = true;
  // The loop variable is unsigned because a plain char may be signed, and UTF-8 bytes would then
  // be negative and never reach 0x80.
  for (unsigned char ch : name)
    if (ch >= 0x80) ascii = false;
  std::string shown = ascii ? "\"" + name + "\"" : "=?UTF-8?B?" + base64(name) + "?=";
  char date[64];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string domain = from.substr(from.find('@') + 1);
  return "Date: " + std::string(date) + "\r\n" + "From: " + shown + " <" + from + ">\r\n" +
         "To: <" + to + ">\r\n" + "Message-ID: <" + uuid_v4() + "@" + domain + ">\r\n" +
         "Subject: =?UTF-8?B?" + base64("Tavo 登录验证码：" + code) + "?=\r\n" +
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=UTF-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "你的 Tavo 登录验证码是：" +
         code +
         "\r\n"
         "\r\n"
         "验证码 10 分钟内有效，只能使用一次。\r\n"
         "如果这不是你本人的操作，请忽略这封邮件。\r\n";
}

void SmtpMailer::send_code(const std::string& to, const std::string& code) {
  std::string message = compose(from_, from_name_, to, code);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("libcurl could not start");
  CURL* h = curl.get();
  std::string mail_from = "<" + from_ + ">";
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(
      curl_slist_append(nullptr, ("<" + to + ">").c_str()), curl_slist_free_all);
  // curl keeps bare pointers to this, the recipient list and the error buffer, so all of them have
  // to live until the transfer returns.
  Upload up{&message};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_chunk);
  curl_easy_setopt(h, CURLOPT_READDATA, &up);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  // CURLUSESSL_ALL fails the transfer when the relay offers no TLS, instead of going on in plain
  // text.
  curl_easy_setopt(
      h, CURLOPT_USE_SSL,
      require_tls_ ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // Keeps curl from using signals for its timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  if (!user_.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  // The buffer was zeroed beforehand, so an empty one means curl wrote no detail and the code's
  // general text is used.
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string("SMTP: ") + (error[0] ? error : curl_easy_strerror(rc)));
}

}  // namespace tavo
