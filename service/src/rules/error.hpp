#pragma once
// Failures that end a request. Each carries the HTTP status, a stable code for programs
// and a short Simplified Chinese message that the page shows unchanged.
#include <stdexcept>
#include <string>

namespace tavo {

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string code, std::string message, std::string detail = {})
      : std::runtime_error(message),
        status(status),
        code(std::move(code)),
        message(std::move(message)),
        detail(std::move(detail)) {}

  int status;
  std::string code;
  std::string message;
  std::string detail;  // technical hint for developers; never contains secrets
};

// The service's error vocabulary, written down in one place.
namespace errors {
inline ApiError bad_request(std::string detail) {
  return {400, "BAD_REQUEST", "请求格式不正确", std::move(detail)};
}
inline ApiError invalid_email() { return {400, "INVALID_EMAIL", "请输入有效的邮箱地址"}; }
inline ApiError invalid_code() { return {400, "INVALID_CODE", "验证码错误或已过期"}; }
inline ApiError too_many_attempts() {
  return {429, "TOO_MANY_ATTEMPTS", "尝试次数过多，请重新获取验证码"};
}
inline ApiError send_limited() { return {429, "RATE_LIMITED", "验证码发送过于频繁，请稍后再试"}; }
inline ApiError rate_limited() { return {429, "RATE_LIMITED", "请求过于频繁，请稍后再试"}; }
inline ApiError confirmation_mismatch() {
  return {400, "CONFIRMATION_MISMATCH", "输入的邮箱地址与当前账号不一致"};
}
inline ApiError unauthorized() { return {401, "UNAUTHORIZED", "登录已失效，请重新登录"}; }
inline ApiError not_found() { return {404, "NOT_FOUND", "请求的接口不存在"}; }
inline ApiError method_not_allowed() { return {405, "METHOD_NOT_ALLOWED", "不支持该请求方法"}; }
inline ApiError forbidden_origin() { return {403, "FORBIDDEN_ORIGIN", "不允许的来源"}; }
inline ApiError unsupported_media_type() {
  return {415, "UNSUPPORTED_MEDIA_TYPE", "请求内容须为 JSON"};
}
inline ApiError overloaded() { return {503, "BUSY", "服务繁忙，请稍后重试"}; }
inline ApiError quota_exceeded() {
  return {413, "QUOTA_EXCEEDED", "云端存储空间已满，请删除一些任务后再同步"};
}
inline ApiError body_too_large() { return {413, "PAYLOAD_TOO_LARGE", "请求内容过大"}; }
inline ApiError record_too_large(std::string detail) {
  return {413, "RECORD_TOO_LARGE", "单条记录过大", std::move(detail)};
}
inline ApiError mail_failed() { return {502, "MAIL_FAILED", "验证码邮件发送失败，请稍后重试"}; }
inline ApiError too_many_streams() {
  return {429, "TOO_MANY_STREAMS", "此账号打开的实时连接过多，请关闭部分设备后重试"};
}
inline ApiError streams_full() { return {503, "STREAMS_FULL", "服务器实时连接已满，请稍后重试"}; }
inline ApiError unavailable() { return {503, "UNAVAILABLE", "服务暂时不可用，请稍后重试"}; }
inline ApiError internal() { return {500, "INTERNAL", "服务器内部错误，请稍后重试"}; }
}  // namespace errors

}  // namespace tavo
