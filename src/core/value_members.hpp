#pragma once
// Copy, move and destruction of a type with many members, declared in its class and defaulted
// in one .cpp: left implicit, they are compiled again in every unit that copies, moves or
// destroys one. The moves keep noexcept. A type with these is no aggregate any more, so they
// suit only types that are never brace-initialised member by member.
//   struct Big { ...; TALLOWBY_VALUE_MEMBERS(Big); };      (in the header)
//   TALLOWBY_VALUE_MEMBERS_DEFAULT(Big);                   (in its .cpp, in its namespace)

#define TALLOWBY_VALUE_MEMBERS(T) \
  T();                            \
  T(const T&);                    \
  T(T&&) noexcept;                \
  T& operator=(const T&);         \
  T& operator=(T&&) noexcept;     \
  ~T()

#define TALLOWBY_VALUE_MEMBERS_DEFAULT(T)      \
  T::T() = default;                            \
  T::T(const T&) = default;                    \
  T::T(T&&) noexcept = default;                \
  T& T::operator=(const T&) = default;         \
  T& T::operator=(T&&) noexcept = default;     \
  T::~T() = default
