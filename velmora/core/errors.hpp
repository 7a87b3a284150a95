#pragma once
// Error kinds shared by every Velmora module. `what()` is always the documented
// message, character for character; a cause is attached with
// std::throw_with_nested.

#include <stdexcept>
#include <string>

namespace velmora::core {

/// Base of every error Velmora raises on purpose.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

#define VELMORA_DEFINE_ERROR(Name)              \
    class Name : public Error {                 \
    public:                                     \
        using Error::Error;                     \
    }

/// An argument has the right type but a value the operation cannot take.
VELMORA_DEFINE_ERROR(ValueError);
/// A dynamic value (Json, Kwargs, variant) holds the wrong kind, or a keyword is unknown.
VELMORA_DEFINE_ERROR(TypeError);
/// An operation cannot go on in the current state.
VELMORA_DEFINE_ERROR(RuntimeError);
/// A required key is missing from a mapping.
VELMORA_DEFINE_ERROR(KeyError);
/// A file or folder that must exist does not.
VELMORA_DEFINE_ERROR(FileNotFoundError);
/// A module (plug-in) could not be loaded.
VELMORA_DEFINE_ERROR(ImportError);
/// A loaded module or object lacks a named member.
VELMORA_DEFINE_ERROR(AttributeError);
/// A timed operation ran out of time.
VELMORA_DEFINE_ERROR(TimeoutError);
/// A division by zero in real arithmetic that the caller asked for.
VELMORA_DEFINE_ERROR(ZeroDivisionError);
/// A file-system operation failed (permission, a file in the way).
VELMORA_DEFINE_ERROR(OSError);

#undef VELMORA_DEFINE_ERROR

/// Raised where a user interrupt (SIGINT/SIGTERM) ends a blocking run. It
/// deliberately does not derive from std::exception, so guards that catch
/// "ordinary errors" with `catch (const std::exception&)` let it pass.
class Interrupted {
public:
    const char* what() const noexcept { return "interrupted"; }
};

/// The message of the exception being handled, for wrapping it in another
/// error: its what(), or "unknown error" for anything that is not a
/// std::exception. Call only inside a catch block.
inline std::string current_exception_message() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace velmora::core
