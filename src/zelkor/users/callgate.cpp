// zelkor.users.callgate: the SDK user's login, logout and profile requests.
#include <zelkor.hpp>

using namespace zk;

namespace {



// settings and callgate are module globals bound in body(). The functions look them up on each
// call, so a rebound name is used from the next call on.
Name n_settings{"settings"};
Name n_callgate{"callgate"};
Name n_protocol{"ZELKOR_API_PROTOCOL"};
Name n_server_url{"ZELKOR_API_SERVER_URL"};
Name n_base_url{"base_url"};
Name n_post{"post"};
Name n_get{"get"};
Name n_email{"email"};
Name n_password{"password"};
Name n_token{"token"};
Name n_user{"user"};

// Made at exec and kept for the life of the process.
PyObject* endpoint_json_kwnames = nullptr;  // ("endpoint", "json_data")
// For the GET request, which carries no body.
PyObject* endpoint_kwnames = nullptr;       // ("endpoint",)
Name s_login_endpoint{"/v1/sdk/users/login"};
Name s_logout_endpoint{"/v1/sdk/users/logout"};
Name s_profile_endpoint{"/v1/sdk/users/user_profile"};

// Points the client at the configured server first and posts the credentials second; in the other
// order the request would go out with the previous base_url.
Ref login_and_get_token(Args& a) {
  Ref settings = a.global(n_settings);
  Ref protocol = text_of(getattr(settings, n_protocol).get());
  Ref server = text_of(getattr(settings, n_server_url).get());
  // The %U format takes str objects only, so both settings go through text_of before they are
  // joined as protocol, "://" and server.
  Ref base_url = own(PyUnicode_FromFormat("%U://%U", protocol.get(), server.get()));

  Ref callgate = a.global(n_callgate);
  // This changes the shared client object, not just this request. Logout and profile set no
  // base_url of their own, so a changed server setting reaches them through here only after
  // another login.
  setattr(callgate.get(), n_base_url, base_url.get());

  Ref body = own(PyDict_New());
  // The dict takes its own references to key and value; check() handles the failure return.
  check(PyDict_SetItem(body.get(), n_email, a[0]));
  check(PyDict_SetItem(body.get(), n_password, a[1]));
  // The reply goes back to the caller, and no token is stored here.
  return call_method_kw(callgate.get(), n_post, endpoint_json_kwnames, s_login_endpoint.get(), body);
}

const Param login_params[] = {{"email", "str", Kind::Str}, {"password", "str", Kind::Str}};
const FunctionDef login_def{
    .name = "login_and_get_token",
    .params = login_params,
    .returns = "Dict[str, Any]",
    .result = Kind::Dict,
    .doc = "Login and Get a SDK token.",
    .entry = entry<login_and_get_token>,
};

// The reply is not looked at: the server has deleted the token or it has not,
// and a failed request has already raised in the client.
Ref logout_and_delete_token(Args& a) {
  Ref callgate = a.global(n_callgate);
  Ref body = own(PyDict_New());
  // The token to delete is the caller's argument; no stored token is read or cleared.
  check(PyDict_SetItem(body.get(), n_token, a[0]));
  call_method_kw(callgate.get(), n_post, endpoint_json_kwnames, s_logout_endpoint.get(), body);
  return none();
}

const Param logout_params[] = {{"token", "str", Kind::Str}};
const FunctionDef logout_def{
    .name = "logout_and_delete_token",
    .params = logout_params,
    .returns = "None",
    .doc = "Logout and Delete a SDK token.",
    .entry = entry<logout_and_delete_token>,
};

Ref fetch_user_profile(Args& a) {
  Ref callgate = a.global(n_callgate);
  // The reply's type is checked before it is indexed.
  Ref reply = expect(Kind::Dict, call_method_kw(callgate.get(), n_get, endpoint_kwnames, s_profile_endpoint.get()));
  // Only the inner value is returned: {"user": {"id": 1}} gives {"id": 1}. A dict without "user"
  // raises KeyError.
  return getitem(reply.get(), n_user);
}

const FunctionDef profile_def{
    .name = "fetch_user_profile",
    .returns = "Dict[str, Any]",
    .result = Kind::Dict,
    .doc = "Get the profile of the user.",
    .entry = entry<fetch_user_profile>,
};

// Module body ----------------------------------------------------------------


void body(Module& m) {
  // Values in each call must follow the order of these names: endpoint first, then json_data. Both
  // tuples are made before the functions are defined, so no call can meet a null one.
  endpoint_json_kwnames = names_tuple({"endpoint", "json_data"}).release();
  endpoint_kwnames = names_tuple({"endpoint"}).release();

  m.from("typing", {"Any", "Dict"});
  m.from("zelkor.common.callgate", {"callgate"});
  m.from("zelkor.settings", {"settings"});

  m.def(login_def);
  m.def(logout_def);
  m.def(profile_def);
}

}  // namespace

ZK_MODULE(callgate, body)
