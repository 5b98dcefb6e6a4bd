// Exceptions of the GUI framework.
#pragma once

#include <exception>
#include <string>

class MMSError : public std::exception {
public:
    explicit MMSError(int code, std::string message) : code_(code), message_(std::move(message)) {}
    explicit MMSError(std::string message) : MMSError(0, std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& getMessage() const { return message_; }
    int getCode() const { return code_; }

private:
    int code_;
    std::string message_;
};

// Raised by the dialog manager when a dialog file cannot be read or is not a
// valid dialog.
class MMSDialogManagerError : public MMSError {
public:
    using MMSError::MMSError;
};
