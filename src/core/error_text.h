#pragma once
// The one place a failure becomes text, for the user and for the log.

#include <QString>
#include <exception>

// An ApiException's message (the server's words), or any other exception's own description.
QString errorText(const std::exception& e);
// The same for whatever was thrown; "未知错误" for what is no std::exception.
QString errorText(std::exception_ptr error);

// Whether a message the server gave (an ApiException) follows an operation's prefix or stands
// alone (the login form shows "用户名或密码错误" as it is, a lost connection after "登录失败: ").
enum class ServerText { AfterPrefix, Alone };
// A failed operation's text: `prefix`, then errorText.
QString failureText(std::exception_ptr error, const QString& prefix, ServerText server = ServerText::AfterPrefix);
