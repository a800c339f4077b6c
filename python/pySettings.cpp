/*
 * Exposes the process-wide tilvaneSettings to Python as one object whose attributes read and write
 * the C++ members directly. A static table pairs each attribute name with a pointer to a member,
 * and that pointer's type selects, through std::visit, the conversion and checks for a get or a
 * set. addSettings turns the table into Python getters and setters, creates the type and its
 * single instance, and adds both to the module. The Python object holds no values of its own, so a
 * change made on either side is seen by the other at the next read.
 */
#include "pySettings.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "pyArgs.hpp"
#include "tilvane/tilvane.hpp"

namespace tilvane::python {

namespace {

using Field = std::variant<std::string TilvaneSettings::*, std::int64_t TilvaneSettings::*,
                           std::size_t TilvaneSettings::*, bool TilvaneSettings::*,
                           RunFlag TilvaneSettings::*, std::vector<std::string> TilvaneSettings::*>;

// One attribute. Its address is handed to Python as the getter's and setter's closure, so an entry
// must stay in place for as long as the type exists.
struct Member {
  const char* name;
  Field field;
  const char* doc;
};

// Takes the attribute name and the member pointer from one token, so they cannot drift apart: port
// gives "port" and &TilvaneSettings::port, and the member's declared type picks the alternative of
// Field.
#define TILVANE_MEMBER(name, doc) Member{#name, &TilvaneSettings::name, doc}

// Every member of TilvaneSettings; the README names their defaults.
const Member members[] = {
    TILVANE_MEMBER(indexHtmlFile, "The page to show (str)."),
    TILVANE_MEMBER(port, "The port server mode listens on (int)."),
    TILVANE_MEMBER(bindAddr, "The address server mode binds to (str)."),
    TILVANE_MEMBER(title, "The window's title (str)."),
    TILVANE_MEMBER(width, "The window's width in pixels (int)."),
    TILVANE_MEMBER(height, "The window's height in pixels (int)."),
    TILVANE_MEMBER(resizable, "Whether the user may resize the window (bool)."),
    TILVANE_MEMBER(debug, "The window's inspector and context menu (bool)."),
    TILVANE_MEMBER(useHttpServer, "Server mode (True) or the window (False)."),
    TILVANE_MEMBER(useGlobalToken, "Server mode demands a global token with each request (bool)."),
    TILVANE_MEMBER(useStaticIndexContent, "Keep the page held in memory (bool)."),
    TILVANE_MEMBER(webProcessRestarts, "Reloads after the page's web process died (int)."),
    TILVANE_MEMBER(run, "Cleared by stop(): the running loop ends (bool)."),
    TILVANE_MEMBER(allowedHosts, "Extra Host names the server accepts (list of str)."),
    TILVANE_MEMBER(maxJsonDepth, "Deepest nesting of JSON accepted from outside (int >= 0)."),
    TILVANE_MEMBER(maxLoggedBodyBytes, "Longest body printed whole in a log line (int >= 0)."),
    TILVANE_MEMBER(workerThreads, "Threads of the default worker pool (int >= 0)."),
    TILVANE_MEMBER(maxQueuedJobs, "Jobs that may wait for a worker thread (int >= 0)."),
    TILVANE_MEMBER(headerTimeoutMs, "Milliseconds to send a whole request header (int)."),
    TILVANE_MEMBER(bodyTimeoutMs, "Milliseconds a body may go without progress (int)."),
    TILVANE_MEMBER(idleTimeoutMs, "Milliseconds a keep-alive connection may idle (int)."),
    TILVANE_MEMBER(maxConnections, "Connections one server serves at once (int)."),
    TILVANE_MEMBER(maxPushQueueBytes, "Bytes of pushes queued for one page (int)."),
    TILVANE_MEMBER(stopTimeoutMs, "Milliseconds a stop gives open connections (int)."),
    TILVANE_MEMBER(maxUnauthorisedBytes, "Bytes of a request without a valid token still read as JSON (int)."),
    TILVANE_MEMBER(minBodyBytesPerSecond, "Bytes a second a request body must average after its grace (int)."),
    TILVANE_MEMBER(bodyRateGraceMs, "Milliseconds a request body is given before its rate counts (int)."),
    TILVANE_MEMBER(maxChunkLineBytes, "Longest chunk-size line of a chunked body (int)."),
    TILVANE_MEMBER(maxTrailerBytes, "Largest trailer of a chunked body (int)."),
    TILVANE_MEMBER(maxQueuedCalls, "Calls into the page kept until a page is ready (int)."),
};

#undef TILVANE_MEMBER

// Reads a member into a new reference, or null with an exception set. A type added to Field needs
// an overload here and in Setter, or std::visit does not compile.
struct Visitor {
  PyObject* operator()(std::string TilvaneSettings::*f) const { return toPython(tilvaneSettings.*f); }
  PyObject* operator()(std::int64_t TilvaneSettings::*f) const {
    return PyLong_FromLongLong(tilvaneSettings.*f);
  }
  PyObject* operator()(std::size_t TilvaneSettings::*f) const {
    return PyLong_FromSize_t(tilvaneSettings.*f);
  }
  PyObject* operator()(bool TilvaneSettings::*f) const { return PyBool_FromLong(tilvaneSettings.*f); }
  PyObject* operator()(RunFlag TilvaneSettings::*f) const {
    return PyBool_FromLong((tilvaneSettings.*f).load());
  }
  // Builds a fresh list on each read, so appending to settings.allowedHosts in Python changes only
  // that copy; the setting changes when a whole list is assigned.
  PyObject* operator()(std::vector<std::string> TilvaneSettings::*f) const {
    const std::vector<std::string>& items = tilvaneSettings.*f;
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* item = toPython(items[i]);
      // The partly filled list is released by its Ref; slots still null are allowed there.
      if (!item) return nullptr;
      // PyList_SetItem takes over the reference to item, so it is not released here.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }
};

// Returns -1, the setter's failure code, so that a caller can set the exception and leave in one
// statement.
int refuse(const Member& m, const char* wanted, PyObject* value) {
  PyErr_Format(PyExc_TypeError, "settings.%s must be %s, not %s", m.name, wanted,
               typeName(value).c_str());
  return -1;
}

// An int proper: True and False are refused, as a flag given for a number is
// a mistake more often than not.
bool isInteger(PyObject* value) { return PyLong_Check(value) && !PyBool_Check(value); }

// Expects a value that passed isInteger. -1 is both a legal value and the error mark, so only a
// pending exception tells them apart: -1 itself is accepted, while 2**63 is refused with a message
// naming the setting.
bool integerOf(const Member& m, PyObject* value, long long& out) {
  out = PyLong_AsLongLong(value);
  if (out == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "settings.%s is out of range for a 64-bit integer", m.name);
    return false;
  }
  return true;
}

// Checks and converts fully before storing, so a refused value leaves the setting as it was.
// Returns 0, or -1 with an exception set.
int assign(const Member& m, PyObject* value) {
  struct Setter {
    const Member& m;
    PyObject* value;
    int operator()(std::string TilvaneSettings::*f) const {
      auto text = PyUnicode_Check(value) ? textOf(value) : std::nullopt;
      if (!text) return refuse(m, "str", value);
      tilvaneSettings.*f = std::move(*text);
      return 0;
    }
    int operator()(std::int64_t TilvaneSettings::*f) const {
      long long n = 0;
      if (!isInteger(value)) return refuse(m, "int", value);
      if (!integerOf(m, value, n)) return -1;
      tilvaneSettings.*f = n;
      return 0;
    }
    int operator()(std::size_t TilvaneSettings::*f) const {
      long long n = 0;
      if (!isInteger(value)) return refuse(m, "int", value);
      if (!integerOf(m, value, n)) return -1;
      // Must come before the cast, which would turn -1 into the largest size_t. As the value
      // passes through long long, the accepted range is 0 to 2**63 - 1.
      if (n < 0) {
        PyErr_Format(PyExc_ValueError, "settings.%s must not be negative, not %lld", m.name, n);
        return -1;
      }
      tilvaneSettings.*f = static_cast<std::size_t>(n);
      return 0;
    }
    int operator()(bool TilvaneSettings::*f) const {
      if (!PyBool_Check(value)) return refuse(m, "bool", value);
      // True and False are singletons, so comparing pointers is enough once the type is checked; 1
      // and 0 were refused above.
      tilvaneSettings.*f = value == Py_True;
      return 0;
    }
    int operator()(RunFlag TilvaneSettings::*f) const {
      if (!PyBool_Check(value)) return refuse(m, "bool", value);
      tilvaneSettings.*f = value == Py_True;
      return 0;
    }
    int operator()(std::vector<std::string> TilvaneSettings::*f) const {
      // A str is a sequence too: without this check "abc" would be taken as the three entries "a",
      // "b" and "c".
      if (!PyList_Check(value) && !PyTuple_Check(value)) return refuse(m, "a list of str", value);
      // A private list, so that the list calls below also work for a tuple and the caller's object
      // is not touched.
      Ref items(PySequence_List(value));
      if (!items) return -1;
      std::vector<std::string> texts;
      for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);
        auto text = PyUnicode_Check(item) ? textOf(item) : std::nullopt;
        // Reports the type of the offending item, not of the list: ["a", 3] fails because of the
        // 3.
        if (!text) return refuse(m, "a list of str", item);
        texts.push_back(std::move(*text));
      }
      tilvaneSettings.*f = std::move(texts);
      return 0;
    }
  };
  return std::visit(Setter{m, value}, m.field);
}

PyObject* getMember(PyObject*, void* closure) {
  return std::visit(Visitor{}, static_cast<const Member*>(closure)->field);
}

int setMember(PyObject*, PyObject* value, void* closure) {
  const Member& m = *static_cast<const Member*>(closure);
  // Python calls a setter with a null value for "del settings.port".
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "settings.%s cannot be deleted", m.name);
    return -1;
  }
  return assign(m, value);
}

// Each entry's closure points into the static members array; the all-null entry at the end is
// where Python stops reading.
std::vector<PyGetSetDef> getSetTable() {
  std::vector<PyGetSetDef> table;
  for (const Member& m : members)
    table.push_back({m.name, getMember, setMember, m.doc, const_cast<Member*>(&m)});
  table.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  return table;
}

PyObject* settingsRepr(PyObject* self) {
  std::string text = "tilvane.settings(";
  for (const Member& m : members) {
    Ref value(getMember(self, const_cast<Member*>(&m)));
    if (!value) return nullptr;
    Ref shown(PyObject_Repr(value.get()));
    if (!shown) return nullptr;
    // Only the first member finds the opening bracket at the end: a shown value ends in a quote, a
    // digit, a letter or a square bracket.
    if (text.back() != '(') text += ", ";
    text += std::string(m.name) + "=" + strOf(shown.get(), "?");
  }
  return toPython(text + ")");
}

}  // namespace

// The statics depend on each other in this order and are built on the first call; later calls add
// the same type and instance again. The getter table must outlive the type, which keeps pointers
// into it, and must not grow once slots has taken its address.
bool addSettings(PyObject* module) {
  static std::vector<PyGetSetDef> getSets = getSetTable();
  static PyType_Slot slots[] = {
      {Py_tp_getset, getSets.data()},
      {Py_tp_repr, reinterpret_cast<void*>(settingsRepr)},
      {Py_tp_doc, const_cast<char*>(
                      "The settings of the process (tilvaneSettings): each member is read and set "
                      "as an\nattribute, with its type checked; a name that is no member is "
                      "refused.")},
      {0, nullptr}};
  // Size 0 inherits the base object's size, with no room for an instance dictionary; that is why
  // assigning an unknown name fails instead of creating an attribute.
  static PyType_Spec typeShape = {"tilvane.Settings", 0, 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  static PyObject* type = PyType_FromSpec(&typeShape);
  // Has to precede the instance, whose initialiser uses the type without checking it.
  if (!type) return false;
  static PyObject* instance = [] {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    // The type refuses to be called from Python, so its one instance is allocated through the
    // type's own slot.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
    return alloc(t, 0);
  }();
  // PyModule_AddObjectRef takes its own reference, so the statics keep theirs.
  return instance && PyModule_AddObjectRef(module, "Settings", type) == 0 &&
         PyModule_AddObjectRef(module, "settings", instance) == 0;
}

}  // namespace tilvane::python
