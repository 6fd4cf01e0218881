// The program's exception family: a German message, an optional cause and the
// place where the failure was raised. The trace rendered from it is what the
// log shows after a failure's message.
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace halvorin {

class Error : public std::runtime_error {
public:
    explicit Error(std::string message,
                   std::source_location where = std::source_location::current());
    Error(std::string message, std::exception_ptr cause,
          std::source_location where = std::source_location::current());

    // Short name of the failure's kind, shown in traces ("ImapError", ...).
    virtual const char* kind() const noexcept { return "Error"; }
    const std::exception_ptr& cause() const noexcept { return cause_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::exception_ptr cause_;
    std::source_location where_;
};

#define HALVORIN_ERROR_KIND(Name)                                        \
    class Name : public Error {                                          \
    public:                                                              \
        using Error::Error;                                              \
        const char* kind() const noexcept override { return #Name; }     \
    }

HALVORIN_ERROR_KIND(ConfigError);      // settings file, key file, paths
HALVORIN_ERROR_KIND(FileError);        // reading or writing local files
HALVORIN_ERROR_KIND(ImapError);        // connection, TLS, protocol, server refusals
HALVORIN_ERROR_KIND(ParseError);       // the message parser
HALVORIN_ERROR_KIND(SmimeError);       // S/MIME decryption
HALVORIN_ERROR_KIND(PdfError);         // the PDF summary
HALVORIN_ERROR_KIND(ValidationError);  // the window's field validation
HALVORIN_ERROR_KIND(InterruptedError); // a keyboard interrupt unwinding the loop
HALVORIN_ERROR_KIND(OAuthError);       // the authorization server refused or could not be reached
HALVORIN_ERROR_KIND(SignInRequiredError); // no usable OAuth2 sign-in: the user must sign in again

#undef HALVORIN_ERROR_KIND

// Renders the trace of a failure: one line "Kind: message (file:line)", then
// one line "Ursache: Kind: message (file:line)" per cause, innermost last.
// Lines are joined with "\n"; the caller picks the line end it writes.
std::string render_trace(const std::exception& e);
std::string render_trace(const std::exception_ptr& e);

// The message text of any exception pointer ("" for a null pointer).
std::string message_of(const std::exception_ptr& e);

}  // namespace halvorin
