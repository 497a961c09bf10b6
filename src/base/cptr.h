#pragma once
// Owning handles for C library objects: CPtr<mnl_socket, mnl_socket_close> closes on every way
// out. Hand ownership to a C function with release().
#include <memory>

namespace quellbar {

template <auto Free>
struct CDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <class T, auto Free>
using CPtr = std::unique_ptr<T, CDeleter<Free>>;

}  // namespace quellbar
