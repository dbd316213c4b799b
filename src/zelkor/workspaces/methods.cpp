// zelkor.workspaces.methods: list the joined workspaces, select one.
#include <zelkor.hpp>

using namespace zk;

namespace {



// Both public functions start with require_login(), so without a token no request is sent and no
// setting is changed.
Name n_settings{"settings"};
Name n_token{"ZELKOR_SDK_TOKEN"};
Name n_workspace_id_setting{"ZELKOR_WORKSPACE_ID"};
Name n_save_settings_to_dotenv{"save_settings_to_dotenv"};
Name n_fetch_joined_workspaces{"fetch_joined_workspaces"};
Name n_fetch_user_role_in_workspace{"fetch_user_role_in_workspace"};
Name n_workspace_info{"WorkspaceInfo"};
Name n_id{"id"};
Name n_workspace_role{"workspace_role"};

// Lets the role request pass its single argument by keyword.
PyObject* workspace_id_kwnames = nullptr;  // ("workspace_id",), made at exec

// Nobody is logged in while the SDK token is empty.
void require_login(Args& a) {
  Ref settings = a.global(n_settings);
  // The test is for truth, so None fails just as an empty string does.
  if (!truth(getattr(settings, n_token).get()))
    raise_text(PyExc_ValueError, "ZELKOR_SDK_TOKEN is not set. Please login first.");
}

Ref get_joined_workspaces(Args& a) {
  require_login(a);
  Ref workspaces = expect(Kind::List, call(a.global(n_fetch_joined_workspaces)));
  // PyList_GET_SIZE and PyList_GET_ITEM do not check their argument, so None has to be turned away
  // before the loops. The message is the one Python gives for iterating over None.
  if (workspaces.get() == Py_None) raise_text(PyExc_TypeError, "'NoneType' object is not iterable");
  PyObject* list = workspaces.get();

  // One role request per workspace, in order; the role goes into the entry.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // PyList_GET_ITEM only borrows. The entry is held for the whole pass because the calls below
    // can run Python code that changes the list; the loop reads the size afresh each time for the
    // same reason.
    Ref workspace = ref(PyList_GET_ITEM(list, i));
    // An id of None is let through and goes to the role request as it is.
    Ref workspace_id = expect_int_or_none(getitem(workspace.get(), n_id));
    Ref fetch_role = a.global(n_fetch_user_role_in_workspace);
    Ref role = expect(Kind::Dict, call_kw(fetch_role.get(), workspace_id_kwnames, workspace_id));
    Ref role_value = getitem(role.get(), n_workspace_role);
    // An exact str is kept as it is. Anything else becomes its str() text, including an instance
    // of a str subclass, so None would be stored as "None".
    if (!PyUnicode_CheckExact(role_value.get())) role_value = own(PyObject_Str(role_value.get()));
    // Written into the fetched entry itself, replacing any workspace_role already there; the
    // second loop reads it from the same entry.
    setitem(workspace.get(), n_workspace_role, role_value.get());
  }

  // Records are built only after every role request has succeeded, so an error in the third of
  // five leaves none made. An empty list sends no role requests and gives an empty result.
  Ref result = own(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref workspace = ref(PyList_GET_ITEM(list, i));
    // The entry's keys become keyword arguments: {"id": 1, "name": "A"} with role "member" calls
    // WorkspaceInfo(id=1, name="A", workspace_role="member").
    Ref record = call_with_mapping(a.global(n_workspace_info).get(), workspace.get());
    // PyList_Append takes its own reference, so record can go out of scope.
    check(PyList_Append(result.get(), record.get()));
  }
  return result;
}

const FunctionDef get_joined_workspaces_def{
    .name = "get_joined_workspaces",
    .returns = "List[WorkspaceInfo]",
    .result = Kind::List,
    .doc = "\n"
           "    Get a list of joined workspaces.\n"
           "\n"
           "    Returns\n"
           "    -------\n"
           "    List[WorkspaceInfo]\n"
           "        A list of structures containing workspace information\n"
           "\n"
           "    Raises\n"
           "    ------\n"
           "    ValueError\n"
           "        If the user is not logged in and the ZELKOR_SDK_TOKEN is not set\n"
           "\n"
           "    Examples\n"
           "    --------\n"
           "    >>> import zelkor\n"
           "    >>> zelkor.get_joined_workspaces()\n"
           "    [WorkspaceInfo(id=1, name=MyWorkspace, description=None, resource={...}, is_limited=False, "
           "created_at=1732863878, activated_at=1732863878, expired_at=None, status=active, user_count=4, "
           "total_seat=10, nodes=[...], ), ...]\n"
           "    ",
    .entry = entry<get_joined_workspaces>,
};

// The id is stored as given; whether the user has joined that workspace is
// the server's to say at the next workspace request.
Ref set_joined_workspace(Args& a) {
  // Comes first, so a call without a token leaves the current selection as it was.
  require_login(a);
  // The setting holds text: 7 is stored as "7".
  Ref text = own(PyObject_Str(a[0]));
  // The save below is given no arguments, so the new id must already be in settings when it runs.
  // If the save raises, the id stays selected in this process.
  setattr(a.global(n_settings).get(), n_workspace_id_setting, text.get());
  call(a.global(n_save_settings_to_dotenv));
  return none();
}

const Param set_joined_workspace_params[] = {{"workspace_id", "int", Kind::Int}};
const FunctionDef set_joined_workspace_def{
    .name = "set_joined_workspace",
    .params = set_joined_workspace_params,
    .returns = "None",
    .doc = "\n"
           "    Select and set a workspace from the joined workspaces using the ID.\n"
           "\n"
           "    Parameters\n"
           "    ----------\n"
           "    workspace_id : int\n"
           "        The ID of the workspace to select from the joined workspaces\n"
           "\n"
           "    Raises\n"
           "    ------\n"
           "    ValueError\n"
           "        If the user is not logged in and the ZELKOR_SDK_TOKEN is not set\n"
           "\n"
           "    Examples\n"
           "    --------\n"
           "    >>> import zelkor\n"
           "    >>> zelkor.set_joined_workspaces(workspace_id=1)\n"
           "    ",
    .entry = entry<set_joined_workspace>,
};

// Module body ----------------------------------------------------------------

void body(Module& m) {
  // Made before the functions are defined, since get_joined_workspaces passes it to each role
  // request.
  workspace_id_kwnames = names_tuple({"workspace_id"}).release();

  m.from("typing", {"Any", "Dict", "List"});
  m.from("zelkor.common.utils", {"save_settings_to_dotenv"});
  m.from("zelkor.settings", {"settings"});
  m.from("zelkor.workspaces.callgate", {"fetch_joined_workspaces", "fetch_user_role_in_workspace"});
  m.from("zelkor.workspaces.schemas", {"WorkspaceInfo"});

  m.def(get_joined_workspaces_def);
  m.def(set_joined_workspace_def);
}

}  // namespace

ZK_MODULE(methods, body)
