#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "../platform/Export.h"

// One error recorded from a failed response: code, message, property name and value, and
// the dotted element path of the element that carried them. The default-constructed node is
// the placeholder that a failed lookup returns (IsEmpty() true).
class PLX_API ErrorNode {
  public:
    ErrorNode() = default;
    ErrorNode(std::string errorCode, std::string message, std::string propertyName,
              std::string propertyValue, std::string elementPath)
        : empty(false),
          errorCode(std::move(errorCode)),
          message(std::move(message)),
          propertyName(std::move(propertyName)),
          propertyValue(std::move(propertyValue)),
          elementPath(std::move(elementPath)) {}

    // Makes this node the one the five texts give, reusing the storage of its texts.
    void Assign(std::string_view newErrorCode, std::string_view newMessage,
                std::string_view newPropertyName, std::string_view newPropertyValue,
                std::string_view newElementPath) {
        empty = false;
        errorCode.assign(newErrorCode);
        message.assign(newMessage);
        propertyName.assign(newPropertyName);
        propertyValue.assign(newPropertyValue);
        elementPath.assign(newElementPath);
    }
    // The storage the node's texts hold, in bytes.
    std::size_t TextCapacity() const {
        return errorCode.capacity() + message.capacity() + propertyName.capacity() +
               propertyValue.capacity() + elementPath.capacity();
    }

    bool IsEmpty() const { return empty; }
    const std::string& GetErrorCode() const { return errorCode; }
    const std::string& GetErrorMessage() const { return message; }
    const std::string& GetElementPath() const { return elementPath; }

  private:
    bool empty = true;
    std::string errorCode;
    std::string message;
    std::string propertyName;
    std::string propertyValue;
    std::string elementPath;
};
