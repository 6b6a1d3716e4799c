#pragma once

// Failures in the engine are values passed up and wrapped with context, never exceptions:
//   return wrapf(err, "bridge cable {}", n);   ->  "bridge cable 1: <cause>"
// Messages are lower-case without a final full stop.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lunthe
{

class Error
{
public:
    explicit Error (std::string message) : text (std::move (message)) {}

    const std::string& message() const { return text; }

    // The error this one wraps, or null.
    const Error* cause() const { return wrapped.get(); }

    // True when this error or one it wraps has exactly this message.
    bool contains (const std::string& message) const
    {
        for (auto* e = this; e != nullptr; e = e->cause())
            if (e->text == message)
                return true;
        return false;
    }

    friend Error wrap (Error cause, std::string context);

private:
    std::string text;
    std::shared_ptr<const Error> wrapped;
};

inline Error wrap (Error cause, std::string context)
{
    Error e (std::move (context) + ": " + cause.message());
    e.wrapped = std::make_shared<const Error> (std::move (cause));
    return e;
}

template <typename... Args>
Error errorf (fmt::format_string<Args...> f, Args&&... args)
{
    return Error (fmt::format (f, std::forward<Args> (args)...));
}

template <typename... Args>
Error wrapf (Error cause, fmt::format_string<Args...> f, Args&&... args)
{
    return wrap (std::move (cause), fmt::format (f, std::forward<Args> (args)...));
}

// A value or the error that kept it from being made.
template <typename T>
class [[nodiscard]] Result
{
public:
    Result (T value) : state (std::in_place_index<0>, std::move (value)) {}
    Result (Error error) : state (std::in_place_index<1>, std::move (error)) {}

    bool ok() const { return state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0> (state); }
    const T& value() const& { return std::get<0> (state); }
    T&& value() && { return std::get<0> (std::move (state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1> (state); }

private:
    std::variant<T, Error> state;
};

// Success, or an error.
class [[nodiscard]] Status
{
public:
    Status() = default;
    Status (Error e) : failure (std::move (e)) {}

    bool ok() const { return ! failure.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *failure; }

private:
    std::optional<Error> failure;
};

} // namespace lunthe
