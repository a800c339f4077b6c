// Argument checking and conversion for the module functions. The messages
// are part of the modules' interface and must stay exactly as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pyApi.hpp"

namespace tilvane::python {

enum class Kind { Str, Int, Byte, Bool, Callable };

// One converted argument; the field that its kind uses is set.
struct Value {
  std::string text;
  std::int64_t integer = 0;
  bool flag = false;
  PyObject* object = nullptr;  // borrowed from the call's arguments
};

Value textValue(std::string text);
Value integerValue(std::int64_t integer);
Value flagValue(bool flag);

// Computes a default when the call is made, so that settings are read then.
using DefaultFn = Value (*)();

struct Param {
  const char* name;
  Kind kind;
  DefaultFn fallback = nullptr;  // none: required
  // The default as help() shows it; "..." for one read from a setting.
  const char* shown = "...";
};

// Where a function may be called while a loop (start, run, ...) runs.
enum class Confined {
  No,
  // Only on the loop's own thread (from a handler): it changes or uses the
  // storage table or the request logger, which have no lock.
  ToLoopThread,
};

struct Signature {
  const char* name;
  std::vector<Param> params;  // required ones first
  Confined confined = Confined::No;
  // Parameters from this index on are keyword-only.
  std::size_t positional = static_cast<std::size_t>(-1);

  // "name(a, b=...)\n--\n\n": the first line of a docstring from which
  // Python takes __text_signature__ (and which it leaves out of __doc__).
  std::string textSignature() const;
};

class Arguments {
 public:
  const std::string& text(std::size_t i) const { return values_.at(i).text; }
  std::int64_t integer(std::size_t i) const { return values_.at(i).integer; }
  std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(values_.at(i).integer); }
  bool flag(std::size_t i) const { return values_.at(i).flag; }
  PyObject* object(std::size_t i) const { return values_.at(i).object; }

 private:
  friend bool parseArguments(const Signature&, PyObject*, PyObject*, Arguments&);
  std::vector<Value> values_;
};

// Checks the positional and keyword arguments against `signature` and
// converts them in parameter order. Returns false with TypeError set (or the
// error of a failing truth test) when the call must not go on.
bool parseArguments(const Signature& signature, PyObject* args, PyObject* kwargs, Arguments& out);

// A str as UTF-8 or a bytes object byte for byte (subclasses too); nothing
// for any other object. Leaves no Python error set.
std::optional<std::string> textOf(PyObject* object);

// Text to Python: str when it is valid UTF-8, bytes otherwise.
PyObject* toPython(const std::string& text);

}  // namespace tilvane::python
