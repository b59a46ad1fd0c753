#pragma once
// Every code the service answers with and the short Simplified Chinese message the page shows
// unchanged, in one table. A unit test (tests/tables_test.cpp) checks that each entry is used,
// that no message is typed anywhere else, and that docs/api.md lists them.
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavo {

// A request refused or failed as a whole: its status, code and message.
struct Failure {
  int status;
  std::string_view code;
  std::string_view message;
};

// One record of a push or migrate refused while the others go on (a "rejected" result).
struct Rejection {
  std::string_view code;
  std::string_view message;
};

namespace errors {
inline constexpr Failure bad_request{400, "BAD_REQUEST", "请求格式不正确"};
inline constexpr Failure invalid_email{400, "INVALID_EMAIL", "请输入有效的邮箱地址"};
inline constexpr Failure invalid_code{400, "INVALID_CODE", "验证码错误或已过期"};
inline constexpr Failure too_many_attempts{429, "TOO_MANY_ATTEMPTS",
                                           "尝试次数过多，请重新获取验证码"};
inline constexpr Failure send_limited{429, "RATE_LIMITED", "验证码发送过于频繁，请稍后再试"};
inline constexpr Failure rate_limited{429, "RATE_LIMITED", "请求过于频繁，请稍后再试"};
inline constexpr Failure confirmation_mismatch{400, "CONFIRMATION_MISMATCH",
                                               "输入的邮箱地址与当前账号不一致"};
inline constexpr Failure unauthorized{401, "UNAUTHORIZED", "登录已失效，请重新登录"};
inline constexpr Failure not_found{404, "NOT_FOUND", "请求的接口不存在"};
inline constexpr Failure method_not_allowed{405, "METHOD_NOT_ALLOWED", "不支持该请求方法"};
inline constexpr Failure forbidden_origin{403, "FORBIDDEN_ORIGIN", "不允许的来源"};
inline constexpr Failure unknown_host{421, "UNKNOWN_HOST", "请求的地址不属于此服务"};
inline constexpr Failure unsupported_media_type{415, "UNSUPPORTED_MEDIA_TYPE", "请求内容须为 JSON"};
inline constexpr Failure overloaded{503, "BUSY", "服务繁忙，请稍后重试"};
inline constexpr Failure body_too_large{413, "PAYLOAD_TOO_LARGE", "请求内容过大"};
inline constexpr Failure mail_failed{502, "MAIL_FAILED", "验证码邮件发送失败，请稍后重试"};
inline constexpr Failure too_many_streams{429, "TOO_MANY_STREAMS",
                                          "此账号打开的实时连接过多，请关闭部分设备后重试"};
inline constexpr Failure streams_full{503, "STREAMS_FULL", "服务器实时连接已满，请稍后重试"};
inline constexpr Failure unavailable{503, "UNAVAILABLE", "服务暂时不可用，请稍后重试"};
inline constexpr Failure internal{500, "INTERNAL", "服务器内部错误，请稍后重试"};
// End-to-end encryption: the vault, the pairing mailbox, and plaintext on an encrypted account.
inline constexpr Failure encryption_required{409, "ENCRYPTION_REQUIRED",
                                             "此账号已开启端到端加密，请更新 Tavo 后再同步"};
inline constexpr Failure vault_changed{409, "VAULT_CHANGED",
                                       "加密设置刚在另一台设备上更改，请重试"};
inline constexpr Failure invalid_vault{400, "INVALID_VAULT", "加密密钥的格式不正确"};
inline constexpr Failure no_vault{404, "NO_VAULT", "此账号尚未开启端到端加密"};
inline constexpr Failure too_many_key_downloads{429, "TOO_MANY_KEY_DOWNLOADS",
                                                "下载加密密钥过于频繁，请一小时后再试"};
inline constexpr Failure invalid_pairing_code{400, "INVALID_PAIRING_CODE", "配对码错误或已过期"};
inline constexpr Failure too_many_pairing_tries{429, "TOO_MANY_ATTEMPTS",
                                                "配对码尝试次数过多，请一小时后再试"};
inline constexpr Failure too_many_pairings{429, "RATE_LIMITED", "同时进行的配对过多，请稍后再试"};

// The record rule's rejections, in the order the rule checks (rules.hpp), then the quota's.
inline constexpr Rejection invalid_record{"INVALID_RECORD", "记录格式不正确"};
inline constexpr Rejection invalid_id{"INVALID_ID", "记录的标识无效"};
inline constexpr Rejection id_mismatch{"ID_MISMATCH", "记录的标识与操作不一致"};
inline constexpr Rejection invalid_version{"INVALID_VERSION", "记录的版本或更新时间无效"};
inline constexpr Rejection invalid_text{"INVALID_TEXT", "记录包含无效的文字编码"};
inline constexpr Rejection invalid_number{"INVALID_NUMBER", "记录包含无效的数字"};
inline constexpr Rejection record_too_large{"RECORD_TOO_LARGE", "单条记录过大"};
inline constexpr Rejection quota_exceeded{"QUOTA_EXCEEDED",
                                          "云端存储空间已满，请删除一些任务后再同步"};
// Envelopes of an encrypted account (envelope.hpp).
inline constexpr Rejection invalid_envelope{"INVALID_ENVELOPE", "加密记录的格式不正确"};
inline constexpr Rejection wrong_key{"WRONG_KEY", "加密记录使用的密钥与账号不一致"};
inline constexpr Rejection not_encrypted{"NOT_ENCRYPTED",
                                         "此账号未开启端到端加密，无法保存加密记录"};
inline constexpr Rejection version_behind{"VERSION_BEHIND", "云端已有这项内容的更新版本"};
}  // namespace errors

// A failure that ends a request; `detail` is a technical hint for developers and never
// contains secrets (for a 405, the methods the route allows).
class ApiError : public std::runtime_error {
 public:
  explicit ApiError(const Failure& f, std::string detail = {})
      : std::runtime_error(std::string(f.message)),
        status(f.status),
        code(f.code),
        message(f.message),
        detail(std::move(detail)) {}

  int status;
  std::string code;
  std::string message;
  std::string detail;
};

}  // namespace tavo
