/// \file
/// Typed handlers: functions whose parameters and result are JSON values
/// converted by nlohmann (numbers, bools, strings, std::optional, vectors,
/// maps, user structs with to_json/from_json, tilvane::Json itself, void).
/// Included by tilvane.hpp; not to be included on its own.
///
///     tilvane::expose("add", [](int a, int b) { return a + b; });
///
/// The request's "data" array is the argument list. Arguments that do not fit
/// are refused before the function runs, as kind `invalid`, with a message
/// such as `argument 2: expected integer, got "abc"`.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tilvane {

/// The reply of a deferred typed handler: Reply's operations, with the result
/// given as a value of type `T` that is sent back as JSON. A typed handler
/// whose last parameter is a TypedReply answers through it, now or later,
/// from any thread: `expose("slow", [](int n, TypedReply<int> r) { ... })`.
template <class T>
class TypedReply;

namespace detail {

/// What TypedReply<T> shares for every T.
class TypedReplyBase {
 public:
  /// The typed handle of `reply`.
  explicit TypedReplyBase(Reply reply) : reply_(std::move(reply)) {}
  /// Fails the request with `kind` and `message`.
  bool reject(ErrorKind kind, std::string message) const { return reply_.reject(kind, std::move(message)); }
  /// Rejects with an error the handler caught.
  bool fail(std::exception_ptr error) const { return reply_.fail(std::move(error)); }
  /// Reports progress, as Reply::progress.
  void progress(const Json& value) const { reply_.progress(value); }
  /// Whether it was resolved or rejected.
  bool settled() const { return reply_.settled(); }
  /// Whether the request was cancelled.
  bool cancelled() const { return reply_.cancelled(); }
  /// As Reply::onCancel.
  void onCancel(std::function<void()> callback) const { reply_.onCancel(std::move(callback)); }
  /// The name of the request it answers.
  const std::string& request() const { return reply_.request(); }
  /// The untyped reply underneath.
  const Reply& untyped() const { return reply_; }

 protected:
  Reply reply_;
};

template <class T>
struct alwaysFalse : std::false_type {};

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct isStringMap : std::false_type {};
template <class T, class C, class A>
struct isStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct isStringMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

template <class T>
struct isTypedReply : std::false_type {};
template <class T>
struct isTypedReply<TypedReply<T>> : std::true_type {};

template <class T>
inline constexpr bool isJson = nlohmann::detail::is_basic_json<T>::value;

// The parameter list and result of a callable with one call operator.
template <class R, class... A>
struct Signature {
  using result = R;
  using args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <class M>
struct memberSignature;
#define TILVANE_MEMBER_SIGNATURE(QUALIFIERS)                  \
  template <class R, class C, class... A>                     \
  struct memberSignature<R (C::*)(A...) QUALIFIERS> : Signature<R, A...> {};
TILVANE_MEMBER_SIGNATURE()
TILVANE_MEMBER_SIGNATURE(const)
TILVANE_MEMBER_SIGNATURE(noexcept)
TILVANE_MEMBER_SIGNATURE(const noexcept)
TILVANE_MEMBER_SIGNATURE(&)
TILVANE_MEMBER_SIGNATURE(const&)
#undef TILVANE_MEMBER_SIGNATURE

template <class F, class = void>
struct callableSignature {
  static constexpr bool known = false;
};
template <class F>
struct callableSignature<F, std::void_t<decltype(&F::operator())>>
    : memberSignature<decltype(&F::operator())> {
  static constexpr bool known = true;
};
template <class R, class... A>
struct callableSignature<R (*)(A...), void> : Signature<R, A...> {
  static constexpr bool known = true;
};
template <class R, class... A>
struct callableSignature<R (*)(A...) noexcept, void> : Signature<R, A...> {
  static constexpr bool known = true;
};

// How a parameter type is named in refusals and in the signature listed by
// "getRequests".
template <class T>
std::string jsonTypeName() {
  if constexpr (isJson<T>)
    return "any";
  else if constexpr (std::is_same_v<T, bool>)
    return "boolean";
  else if constexpr (std::is_integral_v<T>)
    return "integer";
  else if constexpr (std::is_floating_point_v<T>)
    return "number";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (isOptional<T>::value)
    return jsonTypeName<typename T::value_type>() + " or null";
  else if constexpr (isVector<T>::value)
    return "array";
  else if constexpr (isStringMap<T>::value)
    return "object";
  else
    return typeName(typeid(T));
}

[[noreturn]] inline void refuse(const std::string& where, const std::string& expected, const Json& got,
                                const std::string& why = "") {
  throw ReqInvalidException(where + ": expected " + expected + ", got " + valuePreview(got) +
                            (why.empty() ? "" : " (" + why + ")"));
}

// nlohmann's message without its "[json.exception.type_error.302] " tag.
inline std::string jsonWhy(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

template <class T>
T readInteger(const Json& v, const std::string& where) {
  using Limits = std::numeric_limits<T>;
  const auto outOfRange = [&] {
    refuse(where, "integer from " + std::to_string(Limits::min()) + " to " + std::to_string(Limits::max()), v);
  };
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(Limits::max())) outOfRange();
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i < static_cast<std::int64_t>(Limits::min()) || i > static_cast<std::int64_t>(Limits::max()))
        outOfRange();
    } else if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(Limits::max())) {
      outOfRange();
    }
    return static_cast<T>(i);
  }
  if (v.is_number_float()) {
    // A whole number the page wrote with a fraction or an exponent (2.0,
    // 1e3), exact in a double.
    const double d = v.get<double>();
    constexpr double exact = 9007199254740992.0;  // 2^53
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= exact) {
      if (d < static_cast<double>(Limits::min()) || d > static_cast<double>(Limits::max())) outOfRange();
      return static_cast<T>(d);
    }
  }
  refuse(where, "integer", v);
}

// `v` as a T, or ReqInvalidException naming `where`.
template <class T>
T readValue(const Json& v, const std::string& where) {
  if constexpr (isJson<T>) {
    return T(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) refuse(where, "boolean", v);
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return readInteger<T>(v, where);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) refuse(where, "number", v);
    return v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) refuse(where, "string", v);
    return v.get_ref<const std::string&>();
  } else if constexpr (isOptional<T>::value) {
    if (v.is_null()) return T{};
    return T(readValue<typename T::value_type>(v, where));
  } else if constexpr (isVector<T>::value) {
    if (!v.is_array()) refuse(where, jsonTypeName<T>(), v);
    T out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      out.push_back(readValue<typename T::value_type>(v[i], where + "[" + std::to_string(i) + "]"));
    return out;
  } else if constexpr (isStringMap<T>::value) {
    if (!v.is_object()) refuse(where, jsonTypeName<T>(), v);
    T out;
    for (auto it = v.begin(); it != v.end(); ++it)
      out.emplace(it.key(), readValue<typename T::mapped_type>(it.value(), where + "[" + Json(it.key()).dump() + "]"));
    return out;
  } else {
    try {
      if constexpr (requires(const Json& j) { j.template get<T>(); })
        return v.template get<T>();
      else if constexpr (requires(const nlohmann::json& j) { j.template get<T>(); })
        return nlohmann::json(v).template get<T>();
      else
        static_assert(alwaysFalse<T>::value,
                      "tilvane::expose: nlohmann cannot convert JSON to this parameter type; give it "
                      "a from_json (or take tilvane::Json)");
    } catch (const nlohmann::json::exception& e) {
      refuse(where, jsonTypeName<T>(), v, jsonWhy(e));
    }
  }
}

// A typed handler's result as JSON.
template <class R>
Json toJson(const R& result) {
  if constexpr (isOptional<R>::value)
    return result ? toJson(*result) : Json();
  else if constexpr (std::is_constructible_v<Json, const R&>)
    return Json(result);
  else if constexpr (std::is_constructible_v<nlohmann::json, const R&>)
    return Json(nlohmann::json(result));
  else
    static_assert(alwaysFalse<R>::value,
                  "tilvane::expose: nlohmann cannot convert this result type to JSON; give it a "
                  "to_json (or return tilvane::Json)");
}

// The reply text of a typed handler's result.
template <class R>
std::string writeValue(const R& result) {
  return toJson(result).dump();
}

template <class P>
constexpr void checkParameter() {
  using D = std::remove_cvref_t<P>;
  static_assert(!(std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>),
                "tilvane::expose: a parameter is a non-const reference; take it by value or by "
                "const reference");
  static_assert(!std::is_pointer_v<D> && !std::is_same_v<D, std::string_view>,
                "tilvane::expose: a parameter is a pointer or a string_view, which would point "
                "into the request; take std::string or a value");
  static_assert(!std::is_same_v<D, Reply> && !isTypedReply<D>::value,
                "tilvane::expose: only the last parameter may be the reply (TypedReply<T>)");
}

// The argument types of a typed callable: all its parameters but a trailing
// TypedReply.
template <class Args, bool deferred>
struct argumentsOf;
template <class... A>
struct argumentsOf<std::tuple<A...>, false> {
  using type = std::tuple<A...>;
};
template <class... A>
struct argumentsOf<std::tuple<A...>, true> {
  template <std::size_t... I>
  static auto pick(std::index_sequence<I...>) -> std::tuple<std::tuple_element_t<I, std::tuple<A...>>...>;
  using type = decltype(pick(std::make_index_sequence<sizeof...(A) - 1>{}));
};

template <class Args>
struct Arguments;
template <class... A>
struct Arguments<std::tuple<A...>> {
  using Values = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t count = sizeof...(A);

  // Arguments needed: all up to the last that is not a std::optional.
  static constexpr std::size_t required() {
    constexpr bool optional[] = {isOptional<std::remove_cvref_t<A>>::value..., false};
    std::size_t n = count;
    while (n > 0 && optional[n - 1]) --n;
    return n;
  }

  static std::string signature() {
    std::string text;
    ((text += (text.empty() ? "" : ", ") + jsonTypeName<std::remove_cvref_t<A>>()), ...);
    return text;
  }

  static std::string plural(std::size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

  static Values read(const Json& data) {
    if (!data.is_array()) refuse("the request's data", "an array of arguments", data);
    constexpr std::size_t least = required();
    if (data.size() < least || data.size() > count) {
      const std::string expected =
          least == count ? plural(count) : std::to_string(least) + " to " + plural(count);
      throw ReqInvalidException("expected " + expected + ", got " + std::to_string(data.size()));
    }
    return readAll(data, std::index_sequence_for<A...>{});
  }

  template <std::size_t... I>
  static Values readAll(const Json& data, std::index_sequence<I...>) {
    // Braces: the arguments are read in order, so the first that does not
    // fit is the one named.
    return Values{readOne<std::tuple_element_t<I, Values>>(data, I)...};
  }

  template <class T>
  static T readOne(const Json& data, std::size_t i) {
    if (i >= data.size()) return T{};  // a trailing std::optional left out
    return readValue<T>(data[i], "argument " + std::to_string(i + 1));
  }
};

template <class F>
constexpr bool lastIsTypedReply() {
  using S = callableSignature<F>;
  if constexpr (S::arity == 0)
    return false;
  else
    return isTypedReply<std::remove_cvref_t<std::tuple_element_t<S::arity - 1, typename S::args>>>::value;
}

template <class F>
struct Typed {
  using S = callableSignature<F>;
  static_assert(S::known,
                "tilvane::expose: cannot read the parameter types of this callable (a generic "
                "lambda or an overloaded function object); give its parameters types");
  static constexpr bool deferred = lastIsTypedReply<F>();
  using Args = typename argumentsOf<typename S::args, deferred>::type;
  using Arg = Arguments<Args>;
};

template <class Args>
struct checkAll;
template <class... A>
struct checkAll<std::tuple<A...>> {
  static constexpr bool value = (checkParameter<A>(), ..., true);
};

}  // namespace detail

template <class T>
class TypedReply : public detail::TypedReplyBase {
 public:
  using TypedReplyBase::TypedReplyBase;
  /// Answers with `value` as JSON; returns whether it settled the request.
  bool resolve(const T& value) const {
    std::string text;
    try {
      text = detail::writeValue(value);
    } catch (const std::exception&) {
      return reply_.fail(std::current_exception());
    }
    return reply_.resolve(std::move(text));
  }
};

/// The reply of a deferred typed handler that answers nothing (the page gets null).
template <>
class TypedReply<void> : public detail::TypedReplyBase {
 public:
  using TypedReplyBase::TypedReplyBase;
  /// Answers with null.
  bool resolve() const { return reply_.resolve("null"); }
};

/// The handler that expose() registers, for add() and runInWorker():
/// `add("slow", runInWorker(typed([](int n) { ... })))`. A JsonHandler for a
/// function that returns its result, a DeferredHandler for one that answers
/// through a trailing TypedReply. Arguments are read before it runs; what
/// does not fit throws ReqInvalidException (kind `invalid`).
template <class F>
auto typed(F function) {
  using T = detail::Typed<std::decay_t<F>>;
  using Arg = typename T::Arg;
  static_assert(detail::checkAll<typename T::Args>::value);
  using S = typename T::S;
  if constexpr (T::deferred) {
    using Last = std::remove_cvref_t<std::tuple_element_t<S::arity - 1, typename S::args>>;
    static_assert(std::is_void_v<typename S::result>,
                  "tilvane::expose: a handler that answers through its TypedReply returns nothing");
    return DeferredHandler([f = std::move(function)](const Json& data, Reply reply) {
      std::apply(f, std::tuple_cat(Arg::read(data), std::tuple<Last>(Last(std::move(reply)))));
    });
  } else {
    using R = typename S::result;
    return JsonHandler([f = std::move(function)](const Json& data) -> std::string {
      if constexpr (std::is_void_v<R>) {
        std::apply(f, Arg::read(data));
        return "null";
      } else {
        return detail::writeValue(std::apply(f, Arg::read(data)));
      }
    });
  }
}

/// The parameters of a typed callable as "getRequests" lists them
/// ("integer, string").
template <class F>
std::string typedSignature() {
  return detail::Typed<std::decay_t<F>>::Arg::signature();
}

/// Registers `function` under `request`, replacing an earlier entry: the
/// request's "data" array is its argument list, converted by nlohmann, and its
/// result goes back to the page as JSON (void: null). A function whose last
/// parameter is a TypedReply<T> answers through it, now or later, from any
/// thread. A callable that nlohmann cannot serve fails to compile.
template <class F>
void expose(const std::string& request, F&& function) {
  add(request, typed(std::forward<F>(function)), typedSignature<F>());
}

namespace detail {

template <class F>
constexpr int textFormOf() {
  using S = callableSignature<F>;
  if constexpr (!S::known) {
    return -1;
  } else {
    using Args = typename S::args;
    if constexpr (S::arity == 0) {
      return 0;
    } else if constexpr (S::arity == 1) {
      using P = std::remove_cvref_t<std::tuple_element_t<0, Args>>;
      if constexpr (std::is_same_v<P, std::string>) return 1;
      if constexpr (isJson<P>) return 3;
      return -2;
    } else if constexpr (S::arity == 2) {
      using P = std::remove_cvref_t<std::tuple_element_t<0, Args>>;
      using Q = std::remove_cvref_t<std::tuple_element_t<1, Args>>;
      if constexpr (std::is_same_v<P, std::string> && std::is_same_v<Q, std::string>) return 2;
      if constexpr (isJson<P> && std::is_same_v<Q, Reply>) return 4;
      return -2;
    } else {
      return -2;
    }
  }
}

template <class F>
inline constexpr bool isHandlerType =
    std::is_same_v<F, JsonHandler> || std::is_same_v<F, NoArgHandler> || std::is_same_v<F, OneStringHandler> ||
    std::is_same_v<F, TwoStringHandler> || std::is_same_v<F, DeferredHandler>;

}  // namespace detail

/// add() for a lambda or function: bound by its parameter types, never as
/// another form. () is the no-argument form, (std::string) the one-string
/// form, (std::string, std::string) the two-string form, (const Json&) the
/// whole "data" value, (const Json&, Reply) a deferred handler; anything else
/// fails to compile (typed parameters belong to expose()).
template <class F>
  requires(!detail::isHandlerType<std::remove_cvref_t<F>>)
void add(const std::string& request, F&& callback) {
  using D = std::remove_cvref_t<F>;
  constexpr int form = detail::textFormOf<D>();
  static_assert(form != -1,
                "tilvane::add: cannot read the parameter types of this callable (a generic lambda?); "
                "wrap it in NoArgHandler, OneStringHandler, TwoStringHandler, JsonHandler or "
                "DeferredHandler");
  static_assert(form != -2,
                "tilvane::add: this callable fits no handler form (no parameter, one or two "
                "std::string, const Json&, or const Json& and Reply); a function of typed "
                "parameters is registered with tilvane::expose()");
  if constexpr (form == 0)
    add(request, NoArgHandler(std::forward<F>(callback)));
  else if constexpr (form == 1)
    add(request, OneStringHandler(std::forward<F>(callback)));
  else if constexpr (form == 2)
    add(request, TwoStringHandler(std::forward<F>(callback)));
  else if constexpr (form == 3)
    add(request, JsonHandler(std::forward<F>(callback)), "");
  else if constexpr (form == 4)
    add(request, DeferredHandler(std::forward<F>(callback)));
}

}  // namespace tilvane
