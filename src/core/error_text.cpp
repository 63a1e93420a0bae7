/*
 * Words a failure by the exception's dynamic type; a held exception_ptr is rethrown first, since
 * catching it is how its type comes to light.
 */
#include "error_text.h"

#include "api_service.h"

QString errorText(const std::exception& e)
{
    if (const auto* api = dynamic_cast<const ApiException*>(&e))
        return api->message();
    return QString::fromUtf8(e.what());
}

QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

QString failureText(std::exception_ptr error, const QString& prefix, ServerText server)
{
    if (server == ServerText::Alone) {
        // Passes a copy, not a move: whatever is no ApiException falls through to the last line,
        // which rethrows `error` again.
        try {
            std::rethrow_exception(error);
        } catch (const ApiException& e) {
            return e.message();
        } catch (...) { }
    }
    return prefix + errorText(std::move(error));
}
