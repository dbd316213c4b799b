// Fast paths that keep behaviour: reads and tests of a hot call made
// without the interpreter's Python-level detours where the objects are its
// own or the standard library's (compared by identity with the builtins
// snapshot), falling back to the ordinary way whenever they might differ.
#pragma once

#include "caches.hpp"

namespace zk {

// member.value. Enum's own value property returns the member's _value_, but
// through two Python-level calls; when the lookup finds that very property,
// unchanged, read _value_ directly. What the member's class and the
// property's class give is learnt per class version; the property's fget,
// an attribute of the property object itself, is checked at every call.
inline Name* const kEnumMemberNames[] = {&n_value_attr, &n_raw_value};
inline ClassFacts<std::size(kEnumMemberNames)> member_classes{kEnumMemberNames};
inline Name* const kPropertyNames[] = {&n_dunder_get};
inline ClassFacts<std::size(kPropertyNames)> property_classes{kPropertyNames};

inline Ref member_value(PyObject* member) {
  const Builtins& b = builtins_;
  PyTypeObject* tp = Py_TYPE(member);
  if (b.enum_value && tp->tp_getattro == PyObject_GenericGetAttr) {
    if (member_classes.found(tp, 0) == b.enum_value &&
        property_classes.found(Py_TYPE(b.enum_value), 0) == b.enum_value_get) {
      // Functions are compared with their code too: assigning __code__ keeps the object.
      Ref fget = own_dict_item(b.enum_value, n_fget);
      if (fget.get() == b.enum_value_fget && PyFunction_GET_CODE(b.enum_value_fget) == b.enum_value_fget_code &&
          PyFunction_GET_CODE(b.enum_value_get) == b.enum_value_get_code)
        return member_classes.attribute(member, 1);
    }
  }
  return getattr(member, n_value_attr);
}

// isinstance(inst, cls) for a class whose metaclass keeps type's own
// __instancecheck__ (pydantic 2) or ABCMeta's (pydantic 1): the same test
// without the Python-level call.
inline TypeFinds instancecheck_of{n_instancecheck};
inline TypeFinds class_of{n_class};
inline bool fast_isinstance(PyObject* inst, PyObject* cls) {
  if (Py_TYPE(inst) == reinterpret_cast<PyTypeObject*>(cls)) return true;
  if (PyType_Check(cls) && !PyType_CheckExact(cls)) {
    const void* check_fn = instancecheck_of(Py_TYPE(cls));
    if (check_fn && check_fn == builtins_.type_instancecheck) {
      if (PyObject_TypeCheck(inst, reinterpret_cast<PyTypeObject*>(cls))) return true;
      // None's type is static and closed: nothing overrides its __class__.
      if (inst == Py_None) return false;
      // Then by inst.__class__, which is type(inst) unless something overrides
      // it. Held: the lookup may run code that assigns inst.__class__.
      const Ref itp_ref = ref(reinterpret_cast<PyObject*>(Py_TYPE(inst)));
      PyTypeObject* itp = Py_TYPE(inst);
      if (itp->tp_getattro == PyObject_GenericGetAttr && class_of(itp) == builtins_.object_class)
        return false;
      PyObject* icls = PyObject_GetAttr(inst, n_class);
      if (!icls) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
        return false;
      }
      Ref keep = Ref::steal(icls);
      return icls != reinterpret_cast<PyObject*>(itp) && PyType_Check(icls) &&
             PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(icls), reinterpret_cast<PyTypeObject*>(cls));
    }
    if (check_fn && check_fn == builtins_.abc_instancecheck) {
      if (Ref helper = held_dict_item(builtins_.abc_globals, n_abc_instancecheck))
        return truth(call(helper, cls, inst).get());
    }
  }
  return isinstance(inst, cls);
}

// a == b as the operator computes it: unlike PyObject_RichCompareBool, an
// object is not taken as equal to itself unless its __eq__ says so, which
// for str's own comparison it does.
inline bool eq_operator(PyObject* a, PyObject* b) {
  if (a == b && Py_TYPE(a)->tp_richcompare == PyUnicode_Type.tp_richcompare) return true;
  return truth(own(PyObject_RichCompare(a, b, Py_EQ)).get());
}

// The boundary check of an exact-str parameter, for direct calls.
inline void require_str(const char* param, PyObject* v) {
  if (!PyUnicode_CheckExact(v)) raise(PyExc_TypeError, msg::kArgType, param, "str", Py_TYPE(v)->tp_name);
}

}  // namespace zk
