#pragma once
// Exceptions of the RPC link. Their what() texts are part of the module's face.
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <msgpack.hpp>

namespace veskari::rpc {

// A wait for the connection or for a reply ran out. what() is "rpc::timeout: " + message.
class timeout : public std::runtime_error {
public:
    explicit timeout(const std::string& message) : std::runtime_error("rpc::timeout: " + message) {}
};

// The simulator answered a call with an error object.
class rpc_error : public std::runtime_error {
public:
    rpc_error(std::string function_name, std::shared_ptr<msgpack::object_handle> error)
        : std::runtime_error("rpc::rpc_error during call"),
          function_name_(std::move(function_name)),
          error_(std::move(error)) {}

    const std::string& get_function_name() const noexcept { return function_name_; }
    // The error object exactly as the simulator sent it.
    const msgpack::object& get_error() const noexcept { return error_->get(); }

private:
    std::string function_name_;
    std::shared_ptr<msgpack::object_handle> error_;
};

// A reply of the wrong kind or range for the method's result.
class type_error : public std::bad_cast {
public:
    const char* what() const noexcept override { return "bad cast"; }
};

}  // namespace veskari::rpc
