#pragma once
// Every request of the parent passes through one callback and one
// dispatcher: the handler is found by the exact request name, its arguments
// are the request's values in the order of its signature.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zo/Ref.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoString.hpp"

namespace devicehelper {

enum class ArgType { Any, String, Boolean, Number, Array, Dictionary };
const char* ArgTypeName(ArgType t);

// A handler's arguments; an absent one (no entry, or the wrong type) is null.
class RequestArguments {
public:
    explicit RequestArguments(std::vector<zo::Ref<zo::ZoObject>> values) : v_(std::move(values)) {}
    std::size_t count() const { return v_.size(); }
    zo::ZoObject* object(std::size_t i) const { return i < v_.size() ? v_[i].get() : nullptr; }
    zo::ZoString* string(std::size_t i) const;
    zo::ZoNumber* number(std::size_t i) const;
    std::optional<bool> boolean(std::size_t i) const;
    zo::ZoArray* array(std::size_t i) const;
    zo::ZoDictionary* dictionary(std::size_t i) const;

private:
    std::vector<zo::Ref<zo::ZoObject>> v_;
};

using RequestHandler = zo::Ref<zo::ZoDictionary> (*)(const RequestArguments& args);

struct RequestEntry {
    RequestHandler handler = nullptr;
    std::vector<ArgType> arguments;  // what the handler takes, in order
};

// Request name (exact UTF-8) -> entry.
using RequestTable = std::unordered_map<std::string, RequestEntry>;

// The helper's 37 requests, built on the first look-up.
const RequestTable& HelperRequestTable();
const RequestEntry* LookUpRequest(const RequestTable& table, const zo::ZoString* name);

// None when the request names no known handler, lacks its signature or has
// more than six arguments.
zo::Ref<zo::ZoDictionary> _handleMessage(zo::ZoDictionary* request, const RequestTable& table);
// The process link's callback: never none. The context is the table to use
// (null: the helper's).
zo::Ref<zo::ZoDictionary> _messageCallback(zo::ZoDictionary* request, void* context);

}  // namespace devicehelper
