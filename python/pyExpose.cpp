// tilvane.expose: Python functions that take and return JSON values. The
// binding of arguments to the signature, the checks of annotated types and
// the encoding of the result are Python's own (inspect, typing, json), so
// they are written in Python and run when the module is created; the native
// side registers the wrapper and hands it the JSON text of "data".
#include "pyExpose.hpp"

#include "pyArgs.hpp"
#include "pyErrors.hpp"
#include "pyHandler.hpp"
#include "pyModule.hpp"

namespace tilvane::python {

namespace {

PyObject* invalidArgumentsType = nullptr;

// Runs with the module's dict as its globals; _exposeJson, the native
// registration below, is held by expose alone and leaves the module.
constexpr const char* exposeSource = R"PY(

class InvalidArguments(TypeError):
    """The page's arguments do not fit an exposed function (kind "invalid")."""


def _install(register):
    import asyncio as _asyncio
    import concurrent.futures as _futures
    import inspect as _inspect
    import json as _json
    import types as _types
    import typing as _typing

    def _preview(value):
        text = _json.dumps(value, ensure_ascii=False)
        return text if len(text) <= 60 else text[:60] + "\u2026"


    _NAMES = {bool: "bool", int: "int", float: "float", str: "str", list: "list", dict: "dict", type(None): "None"}


    def _fits(annotation, value):
        """Whether value, as json.loads made it, fits annotation; annotations that
        are no JSON type (and strings left by postponed evaluation) take anything."""
        if annotation is _inspect.Parameter.empty or annotation is _typing.Any or annotation is object:
            return True
        if annotation is None or annotation is type(None):
            return value is None
        origin = _typing.get_origin(annotation)
        if origin is _typing.Union or origin is _types.UnionType:
            return any(_fits(a, value) for a in _typing.get_args(annotation))
        if origin is list:
            args = _typing.get_args(annotation)
            return isinstance(value, list) and (not args or all(_fits(args[0], v) for v in value))
        if origin is dict:
            args = _typing.get_args(annotation)
            return isinstance(value, dict) and (len(args) < 2 or all(_fits(args[1], v) for v in value.values()))
        if annotation is bool:
            return type(value) is bool
        if annotation is int:
            return type(value) is int
        if annotation is float:
            return type(value) in (int, float)
        if annotation in (str, list, dict):
            return isinstance(value, annotation)
        return True


    def _describe(annotation):
        if annotation is _inspect.Parameter.empty:
            return "any"
        if annotation in _NAMES:
            return _NAMES[annotation]
        if annotation is None:
            return "None"
        origin = _typing.get_origin(annotation)
        if origin is _typing.Union or origin is _types.UnionType:
            return " or ".join(_describe(a) for a in _typing.get_args(annotation))
        return getattr(annotation, "__name__", None) or str(annotation)


    def _encode(result):
        try:
            return _json.dumps(result, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
        except TypeError:
            raise TypeError(f"Can't send python obj of type '{type(result).__name__}' as JSON") from None


    class _Exposed:
        def __init__(self, function):
            self.function = function
            self.signature = _inspect.signature(function)
            try:
                hints = _typing.get_type_hints(function)
            except Exception:
                hints = {}
            self.annotations = {
                name: hints.get(name, p.annotation) for name, p in self.signature.parameters.items()
            }
            params = self.signature.parameters.values()
            positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
            self.least = sum(1 for p in positional if p.default is p.empty)
            self.most = None if any(p.kind == p.VAR_POSITIONAL for p in params) else len(positional)

        def jsSignature(self):
            return ", ".join(
                f"{name}: {_describe(a)}" if a is not _inspect.Parameter.empty else name
                for name, a in self.annotations.items()
            )

        def _expected(self):
            if self.most is None:
                return f"at least {self.least} argument" + ("" if self.least == 1 else "s")
            if self.least == self.most:
                return f"{self.most} argument" + ("" if self.most == 1 else "s")
            return f"{self.least} to {self.most} arguments"

        def bind(self, data):
            args = _json.loads(data)
            if not isinstance(args, list):
                raise InvalidArguments(f"the request's data: expected an array of arguments, got {_preview(args)}")
            if len(args) < self.least or (self.most is not None and len(args) > self.most):
                raise InvalidArguments(f"expected {self._expected()}, got {len(args)}")
            try:
                bound = self.signature.bind(*args)
            except TypeError as e:
                raise InvalidArguments(str(e)) from None
            for name, value in bound.arguments.items():
                annotation = self.annotations.get(name, _inspect.Parameter.empty)
                kind = self.signature.parameters[name].kind
                values = value if kind == _inspect.Parameter.VAR_POSITIONAL else (value,)
                for v in values:
                    if not _fits(annotation, v):
                        raise InvalidArguments(f"argument '{name}': expected {_describe(annotation)}, got {_preview(v)}")
                if annotation is float and type(value) is int:
                    bound.arguments[name] = float(value)
            return bound

        def __call__(self, data):
            bound = self.bind(data)
            result = self.function(*bound.args, **bound.kwargs)
            if isinstance(result, _futures.Future):
                encoded = _futures.Future()

                def done(f):
                    try:
                        encoded.set_result(_encode(f.result()))
                    except BaseException as e:
                        encoded.set_exception(e)

                result.add_done_callback(done)
                return encoded
            if _inspect.isawaitable(result):
                async def finish():
                    return _encode(await result)
                return finish()
            return _encode(result)


    def expose(name=None, function=None):
        """Registers function under name: the page's arguments arrive as Python
        values (dict, list, str, int, float, bool, None), bound to its signature;
        parameters annotated int, float, str, bool, list, dict or Optional[...]
        refuse other values (kind "invalid"), and the result goes back as JSON.
        async def, a returned Future and inThread() work as with add().

        expose("name", function), expose(function), @expose or @expose("name").
        Returns function."""
        if function is None and name is not None and not isinstance(name, (str, bytes)):
            name, function = None, name
        if function is None:
            return lambda f: expose(name, f)
        target = getattr(function, "__wrapped__", function) if isinstance(function, InThread) else function
        exposed = _Exposed(target)
        handler = inThread(exposed) if isinstance(function, InThread) else exposed
        register(name if name is not None else target.__name__, handler, exposed.jsSignature())
        return function

    return expose


expose = _install(_exposeJson)
del _install, _exposeJson
)PY";

void registerExposed(const Arguments& a) {
  DeferredHandler handler = pythonJsonHandler(a.object(1));
  GilRelease released;
  add(a.text(0), std::move(handler), a.text(2));
}

const Signature exposeJsonSig{"_exposeJson",
                              {{"request", Kind::Str}, {"callback", Kind::Callable}, {"jsSignature", Kind::Str}}};

PyObject* pyExposeJson(PyObject*, PyObject* args, PyObject* kwargs) {
  return invokeHoldingGil(exposeJsonSig, args, kwargs, registerExposed);
}

PyMethodDef exposeJsonDef = {"_exposeJson", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(pyExposeJson)),
                             METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

bool addExpose(PyObject* module) {
  Ref native(PyCFunction_NewEx(&exposeJsonDef, nullptr, nullptr));
  if (!native || PyModule_AddObjectRef(module, "_exposeJson", native.get()) != 0) return false;
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  Ref builtins(PyImport_ImportModule("builtins"));
  Ref compile(builtins ? PyObject_GetAttrString(builtins.get(), "compile") : nullptr);
  Ref exec(compile ? PyObject_GetAttrString(builtins.get(), "exec") : nullptr);
  Ref code(exec ? PyObject_CallFunction(compile.get(), "sss", exposeSource, "<tilvane.expose>", "exec") : nullptr);
  Ref done(code ? PyObject_CallFunctionObjArgs(exec.get(), code.get(), globals, nullptr) : nullptr);
  if (!done) return false;
  PyObject* type = PyDict_GetItemString(globals, "InvalidArguments");  // borrowed
  if (!type) return false;
  Py_XDECREF(invalidArgumentsType);
  invalidArgumentsType = Py_NewRef(type);
  return true;
}

bool isInvalidArguments(PyObject* type) {
  return invalidArgumentsType && PyErr_GivenExceptionMatches(type, invalidArgumentsType);
}

}  // namespace tilvane::python
