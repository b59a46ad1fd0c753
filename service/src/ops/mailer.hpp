#pragma once
// Delivery of sign-in codes by e-mail over SMTP (libcurl).
#include <string>

namespace tavo {

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Throws std::runtime_error when the relay did not take the message.
  virtual void send_code(const std::string& to, const std::string& code) = 0;
};

class SmtpMailer final : public Mailer {
 public:
  SmtpMailer(std::string url, std::string from, std::string from_name, std::string user,
             std::string password);
  void send_code(const std::string& to, const std::string& code) override;

  // The message text (headers and body, CRLF line ends); separate for tests.
  static std::string compose(const std::string& from, const std::string& from_name,
                             const std::string& to, const std::string& code);

 private:
  std::string url_, from_, from_name_, user_, password_;
  bool require_tls_ = true;
};

}  // namespace tavo
