/*
 * Runs callbacks so that only a task cancellation can leave them; every other exception becomes a
 * false answer after its log line, and the result-less form reuses the boolean one.
 */
#include "port/errors/UtilitiesBase.h"

#include <cpprest/http_msg.h>
#include <pplx/pplxtasks.h>

#include <exception>

#include "port/logging/Log.h"
#include "port/errors/Throw.h"

bool runGuarded(const std::function<bool()>& callback, const std::wstring& name) {
    try {
        return callback();
    } catch (const pplx::task_canceled&) {
        LOG_TRACE(L"Got task canceled exception (%s)", name);
        throw;
    } catch (const web::http::http_exception& e) {
        LOG_TRACE(L"Got unhandled HTTP exception (%S:%i)", e.what(), e.error_code().value());
        return false;
    } catch (const std::exception& e) {
        LOG_ERROR(L"Got unhandled %S exception %S (%s)", tavrin::typeName(typeid(e)), e.what(), name);
        return false;
    } catch (const std::exception* e) {
        // The object is not ours to delete.
        LOG_ERROR(L"Got unhandled exception %S pointer %S (%s) !Fix me, never throw new object",
                  e ? tavrin::typeName(typeid(*e)) : std::string("null"), e ? e->what() : "", name);
        return false;
    } catch (...) {
        LOG_ERROR(L"Caught unknown exception! %s", name);
        return false;
    }
}

bool runGuarded(const std::function<void()>& callback, const std::wstring& name) {
    return runGuarded(
        std::function<bool()>([&callback]() {
            callback();
            return true;
        }),
        name);
}
