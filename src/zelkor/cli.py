"""The ``zelkor`` command: the SDK from a shell.

::

    zelkor login [--email E] [--password-stdin] [--server URL]
    zelkor logout
    zelkor whoami
    zelkor workspaces
    zelkor workspaces select ID
    zelkor sql DIALECT TABLE [--filter COL OP VALUE]... [--sort COL ASC|DESC]... [--limit N] [--offset N]
    zelkor sql DIALECT --schema TABLE
    zelkor verify MODEL_URI [--tracking-uri URI] [--samples FILE.json]

``zelkor COMMAND --help`` describes each command. Exit status: 0 success,
1 a failed check or request (the message says why), 2 anything refused before
a request or a check runs (bad options or values, values the builders refuse,
unreadable files). The password is read without echo, or from standard input
with ``--password-stdin``, never from an argument; nothing the command prints
holds it or the SDK token, nor the ``=value`` of an option it does not know,
and what a server or an argument supplied is printed with its control and
bidirectional-override characters escaped.

The commands are thin: they call the package's own functions
(:mod:`zelkor.users.callgate`, :mod:`zelkor.workspaces.methods`, the builder
factory of :mod:`zelkor.inference_services.dialectory`, the verification
functions of :mod:`zelkor.model_registry.methods.frameworks.mlflow`) and keep
what must outlast the process in the user's settings file through
:func:`zelkor.common.utils.save_settings_to_dotenv`.
"""

import argparse
import getpass
import json
import os
import re
import sys
import time
import warnings
from types import SimpleNamespace
from typing import TYPE_CHECKING, Any, Callable, Dict, List, NoReturn, Optional, Sequence

if TYPE_CHECKING:
    from zelkor.common.secrets import Secret

__all__ = ["main", "verdict_line"]

EXIT_OK = 0
EXIT_FAILED = 1
# Whatever is refused before a request or a check runs exits with 2, through argparse's error().
EXIT_INTERRUPTED = 130
EXIT_RULE = (
    "Exit status: 0 success; 1 a failed check or request; 2 anything refused before a request "
    "or a check runs (bad options or values, values the builders refuse, unreadable files)."
)

VERIFY_WARNING = (
    "warning: verifying runs the model's own code (MLflow's loaders import it): "
    "verify only models you trust, in an environment you can throw away"
)
LOGIN_HINT = "run `zelkor login`"
# What `pip install` needs for `zelkor verify`; the module imports all of them.
_MLFLOW_EXTRA_MODULES = frozenset({"mlflow", "boto3", "numpy", "pandas"})
_MLFLOW_EXTRA_INSTALL = 'pip install "zelkor[mlflow]"'

# What MLflow resolves itself; a local folder or file: URI is read where it is.
_MLFLOW_URI_SCHEMES = ("runs", "models")
MODEL_URI_FORMS = (
    "runs:/<run>/<path>, models:/<name>/<version>, models:/<name>@<alias>, models:/m-<id>, "
    "a file: URI or a local folder"
)
# Control characters (line breaks and tabs too) and the bidirectional
# controls in a server's or an argument's text could draw lines, or reorder
# what the user reads.
_UNSAFE_RE = re.compile("[\x00-\x1f\x7f-\x9f\u200e\u200f\u202a-\u202e\u2066-\u2069]")


class CommandError(Exception):
    """A failed check or request: the command says why and exits with 1."""


class _Console:
    """Writes the command's messages, with every secret it was told of masked."""

    def __init__(self) -> None:
        from zelkor.common.secrets import Masker

        self._masker = Masker()

    def keep_secret(self, value: Any) -> None:
        self._masker = self._masker.extended([value])

    def clean(self, text: str) -> str:
        from zelkor.common.secrets import mask_userinfo

        return escape_unsafe(mask_userinfo(self._masker.text(text)))

    def out(self, text: str = "") -> None:
        print(self.clean(text), flush=True)

    def err(self, text: str) -> None:
        print(self.clean(text), file=sys.stderr, flush=True)


def escape_unsafe(text: str) -> str:
    """``text`` with control and bidirectional-control characters written as escapes (``\\x1b``, ``\\u202e``)."""
    return _UNSAFE_RE.sub(lambda m: f"\\x{ord(m.group()):02x}" if ord(m.group()) < 0x100
                          else f"\\u{ord(m.group()):04x}", text)


def _usage_error(args: argparse.Namespace, message: str) -> NoReturn:
    args.parser.error(message)
    raise AssertionError("argparse's error() returns only by exiting")


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _one_line(text: object) -> str:
    return " ".join(str(text).split())


def _describe_failure(error: BaseException) -> str:
    if isinstance(error, CommandError):
        return str(error)
    lines = str(error).strip().splitlines()
    return f"{type(error).__name__}: {lines[0]}" if lines else type(error).__name__


# ---------------------------------------------------------------- the server


def _base_url(settings: Any) -> str:
    # The same joining as the login call's, so the messages name what it calls.
    return f"{settings.ZELKOR_API_PROTOCOL}://{settings.ZELKOR_API_SERVER_URL}"


def _request(what: str, call: Callable[[], Any], on_401: str = "") -> Any:
    """``call()``, with the request client's failures as a :class:`CommandError`.

    A call that needs a secret reveals it inline, in its own arguments, so
    that no frame here holds it in plain text.
    """
    from zelkor.common.callgate import CallgateError

    try:
        return call()
    except CallgateError as exc:
        if getattr(exc, "status_code", None) != 401:
            raise CommandError(f"{what}: {_one_line(exc)}") from None
        if on_401:
            raise CommandError(f"{what}: {on_401} (HTTP 401)") from None
        raise CommandError(f"{what}: {_one_line(exc)}; {LOGIN_HINT}") from None


def _saving(save: Callable[[], Any]) -> Any:
    """``save()``, whose failure to write the settings file is a :class:`CommandError`."""
    try:
        return save()
    except (OSError, RuntimeError, ValueError) as exc:
        raise CommandError(f"cannot save the settings: {_one_line(exc)}") from None


def _require_login(settings: Any, console: _Console) -> None:
    if not settings.ZELKOR_SDK_TOKEN:
        raise CommandError(f"nobody is logged in; {LOGIN_HINT}")
    console.keep_secret(settings.ZELKOR_SDK_TOKEN)


def _split_server(args: argparse.Namespace) -> tuple:
    """(protocol, server) of ``--server``: the scheme, and the rest without a final "/"."""
    from urllib.parse import urlsplit

    parts = urlsplit(args.server)
    scheme = parts.scheme.lower()
    try:
        parts.port  # raises for a port that is not a number in range
    except ValueError:
        _usage_error(args, f"--server {args.server!r}: the port is not a number from 0 to 65535")
    if scheme not in ("http", "https") or not parts.hostname:
        _usage_error(args, f"--server {args.server!r}: expected http(s)://host[:port][/prefix]")
    if "@" in parts.netloc:
        _usage_error(args, "--server: the URL must not hold credentials; log in with --email and the password")
    if parts.query or parts.fragment:
        _usage_error(args, f"--server {args.server!r}: a server URL has no query or fragment")
    return scheme, (parts.netloc + parts.path).rstrip("/")


def _read_line(prompt: Optional[str]) -> Optional[str]:
    """One line of standard input without its line break; None at end of input."""
    if prompt is not None:
        sys.stderr.write(prompt)
        sys.stderr.flush()
    line = sys.stdin.readline()
    if not line:
        return None
    return line[:-1] if line.endswith("\n") else line


def _read_email(args: argparse.Namespace) -> str:
    if args.email:
        return args.email
    if args.password_stdin or not sys.stdin.isatty():
        _usage_error(args, "give --email (standard input is not there to prompt for it)")
    email = (_read_line("Email: ") or "").strip()
    if not email:
        _usage_error(args, "no email given")
    return email


def _read_password(args: argparse.Namespace) -> "Secret":
    """The password, wrapped as soon as it is read."""
    from zelkor.common.secrets import wrap

    if args.password_stdin:
        password = wrap(_read_line(None))
    elif not sys.stdin.isatty():
        # getpass would fall back to reading with echo; refuse instead.
        _usage_error(args, "standard input is not a terminal: pipe the password in with --password-stdin")
    else:
        try:
            password = wrap(getpass.getpass("Password: "))
        except EOFError:
            password = None
    if not password:
        _usage_error(args, "no password given")
    return password


class _RefusePassword(argparse.Action):
    """``--password``: refused without repeating the value, which would stay in the shell's history."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: Any, values: Any, option_string: Any = None) -> None:
        parser.error("the password is not taken as an argument: give it at the prompt, or use --password-stdin")


def _who(profile: Any, email: str) -> str:
    if not isinstance(profile, dict):
        return email
    address = profile.get("email") or email
    name = profile.get("name")
    return f"{name} <{address}>" if name else str(address)


# ------------------------------------------------------------------ commands


def _cmd_login(args: argparse.Namespace, console: _Console) -> int:
    from zelkor.common.secrets import Secret, wrap_fields
    from zelkor.common.utils import save_settings_to_dotenv
    from zelkor.settings import settings
    from zelkor.users.callgate import fetch_user_profile, login_and_get_token, logout_and_delete_token

    if args.server:
        settings.ZELKOR_API_PROTOCOL, settings.ZELKOR_API_SERVER_URL = _split_server(args)
    if not settings.ZELKOR_API_SERVER_URL:
        _usage_error(args, "no server configured: give --server URL (or set ZELKOR_API_SERVER_URL)")
    email = _read_email(args)
    password = _read_password(args)
    console.keep_secret(password)
    base = _base_url(settings)

    # The reply's token is wrapped before this frame holds it.
    reply = wrap_fields(_request(
        f"login to {base}", lambda: login_and_get_token(email, password.get_secret_value()),
        on_401="the server refused the email or password",
    ))
    token = reply.get("token") if isinstance(reply, dict) else None
    if not isinstance(token, Secret) or not token:
        raise CommandError(f"login to {base}: the server's reply holds no SDK token")
    console.keep_secret(token)
    settings.ZELKOR_SDK_TOKEN = token.get_secret_value()
    try:
        # A token the server will not read the profile with is no login.
        who = _who(_request("reading the profile", fetch_user_profile), email)
        path = _saving(save_settings_to_dotenv)
    except CommandError as exc:
        # A token nobody keeps must not stay valid on the server.
        try:
            _request("logout", lambda: logout_and_delete_token(token.get_secret_value()))
        except CommandError:
            raise CommandError(f"{exc}; the new token may still be valid on the server") from None
        finally:
            settings.ZELKOR_SDK_TOKEN = None
        raise CommandError(f"{exc}; the new token has been logged out again") from None
    console.out(f"Logged in to {base} as {who}.")
    console.out(f"The SDK token is saved in {path}.")
    return EXIT_OK


def _cmd_logout(args: argparse.Namespace, console: _Console) -> int:
    from zelkor.common.callgate import CallgateError
    from zelkor.common.secrets import wrap
    from zelkor.common.utils import save_settings_to_dotenv
    from zelkor.settings import settings
    from zelkor.users.callgate import logout_and_delete_token

    token = wrap(settings.ZELKOR_SDK_TOKEN)
    if not token:
        raise CommandError("nobody is logged in")
    console.keep_secret(token)
    base = _base_url(settings)
    try:
        logout_and_delete_token(token.get_secret_value())
        failure = None
    except CallgateError as exc:
        failure = exc
    settings.ZELKOR_SDK_TOKEN = None
    path = _saving(save_settings_to_dotenv)
    if os.environ.get("ZELKOR_SDK_TOKEN"):
        console.err("zelkor logout: warning: ZELKOR_SDK_TOKEN is set in the environment too; unset it there")
    if failure is not None:
        console.err(f"zelkor logout: warning: {_one_line(failure)}")
        console.err(f"zelkor logout: warning: the token is removed from {path}, "
                    "but it may still be valid on the server")
        return EXIT_FAILED
    console.out(f"Logged out of {base}; the SDK token is removed from {path}.")
    return EXIT_OK


def _text(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False, default=str)


def _cmd_whoami(args: argparse.Namespace, console: _Console) -> int:
    from zelkor.settings import settings
    from zelkor.users.callgate import fetch_user_profile

    _require_login(settings, console)
    profile = _request("reading the profile", fetch_user_profile)
    if not isinstance(profile, dict):
        raise CommandError("the server sent no profile")
    console.out(f"server: {_base_url(settings)}")
    for key, value in profile.items():
        console.out(f"{key}: {_text(value)}")
    if settings.ZELKOR_WORKSPACE_ID:
        console.out(f"selected workspace: {settings.ZELKOR_WORKSPACE_ID}")
    return EXIT_OK


def _table(rows: List[List[str]]) -> List[str]:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]


def _cmd_workspaces(args: argparse.Namespace, console: _Console) -> int:
    from zelkor.settings import settings
    from zelkor.workspaces.methods import get_joined_workspaces

    _require_login(settings, console)
    workspaces = _request("listing the joined workspaces", get_joined_workspaces)
    if not workspaces:
        console.out("You have joined no workspace.")
        return EXIT_OK
    selected = settings.ZELKOR_WORKSPACE_ID
    rows = [["", "ID", "NAME", "ROLE", "STATUS", "MEMBERS"]]
    for w in workspaces:
        members = "" if w.user_count is None else str(w.user_count)
        if w.total_seat is not None:
            members += f"/{w.total_seat}"
        rows.append(["*" if str(w.id) == selected else "", str(w.id), w.name,
                     w.workspace_role or "", w.status or "", members])
    for line in _table(rows):
        console.out(line)
    if not selected:
        console.out("No workspace is selected: `zelkor workspaces select ID` selects one.")
    elif all(str(w.id) != selected for w in workspaces):
        console.out(f"The selected workspace, {selected}, is not among them.")
    else:
        console.out("The selected workspace is marked *.")
    return EXIT_OK


def _cmd_workspaces_select(args: argparse.Namespace, console: _Console) -> int:
    from zelkor.settings import get_dotenv_path, settings
    from zelkor.workspaces.methods import get_joined_workspaces, set_joined_workspace

    _require_login(settings, console)
    workspaces = _request("listing the joined workspaces", get_joined_workspaces)
    # set_joined_workspace takes any id; a command that says "selected" checks it.
    chosen = next((w for w in workspaces if w.id == args.id), None)
    if chosen is None:
        joined = ", ".join(str(w.id) for w in workspaces) or "none"
        raise CommandError(f"workspace {args.id} is not one you have joined (joined: {joined})")
    _saving(lambda: set_joined_workspace(args.id))
    console.out(f"Selected workspace {chosen.id} ({chosen.name}); saved in {get_dotenv_path()}.")
    return EXIT_OK


def _json_value(text: str) -> Any:
    """A filter value: JSON when it parses (200, true, "200"), else the text itself."""
    try:
        return json.loads(text)
    except ValueError:
        return text


def _validation_message(exc: ValueError) -> str:
    """A record's validation error in one line: each field with what it needs."""
    errors = getattr(exc, "errors", None)
    if not callable(errors):
        return _one_line(exc)
    by_field: Dict[str, List[str]] = {}
    for error in errors():
        by_field.setdefault(str(error["loc"][0]), []).append(error["msg"])
    return "; ".join(f"{field}: {' / '.join(dict.fromkeys(msgs))}" for field, msgs in by_field.items())


def _record(args: argparse.Namespace, given: str, make: Callable[..., Any], **fields: Any) -> Any:
    try:
        return make(**fields)
    except ValueError as exc:  # the model library's validation error, both generations
        _usage_error(args, f"{given}: {_shown(_validation_message(exc))}")


# In the text form, a name's unsafe characters travel through the builder as
# characters of a private-use plane, which every dialect quotes like a letter,
# so that the printed SQL shows each as an escape where it stands while the
# builder's own line breaks stay line breaks.
_STAND_IN = 0x100000
_STAND_IN_RE = re.compile(f"[{chr(_STAND_IN)}-{chr(_STAND_IN + 0x2069)}]")


def _stand_ins(name: str) -> str:
    return _UNSAFE_RE.sub(lambda m: chr(_STAND_IN + ord(m.group())), name)


def _shown(text: str) -> str:
    return escape_unsafe(_STAND_IN_RE.sub(lambda m: escape_unsafe(chr(ord(m.group()) - _STAND_IN)), text))


def _cmd_sql(args: argparse.Namespace, console: _Console) -> int:
    from zelkor.inference_services.dialectory import DBQueryBuilderFactory
    from zelkor.inference_services.schemas import InferenceDatabaseRecordsFilter, InferenceDatabaseRecordsSorting

    if args.schema is not None:
        if args.table is not None or args.filter or args.sort or args.limit is not None or args.offset is not None:
            _usage_error(args, "--schema TABLE takes no TABLE, --filter, --sort, --limit or --offset")
    elif args.table is None:
        _usage_error(args, "give TABLE, or --schema TABLE")
    name = (lambda text: text) if args.json else _stand_ins
    filters = [
        _record(args, f"--filter {col} {op} {value}", InferenceDatabaseRecordsFilter,
                column_name=name(col), match_type=op, match_value=_json_value(value))
        for col, op, value in args.filter or ()
    ]
    sorting = [
        _record(args, f"--sort {col} {order}", InferenceDatabaseRecordsSorting, column_name=name(col),
                order_type=order)
        for col, order in args.sort or ()
    ]
    builder = DBQueryBuilderFactory.get_builder(args.dialect)
    try:
        if args.schema is not None:
            sql, params = builder.build_schema_query(name(args.schema)), {}
        else:
            sql, params = builder.build_select_query(
                name(args.table), sorting or None, filters or None, args.limit, args.offset
            )
    except (TypeError, ValueError) as exc:  # refused before anything runs: a usage error
        _usage_error(args, _shown(_one_line(exc)))
    if args.json:
        # JSON escapes what is below U+0020; the other unsafe characters can
        # only stand inside its strings, where \\uXXXX is the same text.
        text = json.dumps({"sql": sql, "parameters": params}, ensure_ascii=False)
        print(_UNSAFE_RE.sub(lambda m: f"\\u{ord(m.group()):04x}", text))
        return EXIT_OK
    # Only the ends are trimmed; the line breaks left are the builder's own.
    for line in sql.lstrip("\n").rstrip().split("\n"):
        print(_shown(line))
    if args.schema is None:
        print(_shown(f"-- parameters: {json.dumps(params, ensure_ascii=False)}"))
    return EXIT_OK


# -------------------------------------------------------------- verification


def size_text(size_bytes: int) -> str:
    """A size in bytes, with thousands separators, and in binary units from 1 KiB on."""
    text = f"{size_bytes:,} bytes"
    if size_bytes < 1024:
        return text
    value, unit = float(size_bytes), "B"
    for unit in ("KiB", "MiB", "GiB", "TiB", "PiB"):
        value /= 1024
        if value < 1024:
            break
    return f"{text} ({value:.1f} {unit})"


def verdict_line(
    framework: Any = None,
    size_bytes: Optional[int] = None,
    outputs: Optional[Dict[str, list]] = None,
    *,
    error: Optional[BaseException] = None,
) -> str:
    """The one-line result of a model verification.

    ``PASSED`` with the framework, the stored size and the methods run (each
    with its number of samples), or, given ``error``, ``FAILED`` and why.
    """
    if error is not None:
        return f"verdict: FAILED: {_describe_failure(error)}"
    ran = ", ".join(f"{name} ({_count(len(results), 'sample')})" for name, results in (outputs or {}).items())
    stored = "an unknown size" if size_bytes is None else size_text(size_bytes)
    return f"verdict: PASSED: {framework} model, {stored} stored, ran {ran or 'no method (no samples given)'}"


def _describe_output(value: Any) -> str:
    kind = type(value).__name__
    if isinstance(value, (str, bytes)):
        return f"{kind} of length {len(value)}"
    shape = getattr(value, "shape", None)
    if shape is None:
        return kind
    dtype = getattr(value, "dtype", None)
    return f"{kind} of shape {tuple(shape)}" + (f", dtype {dtype}" if dtype is not None else "")


def _import_verification() -> Any:
    try:
        import zelkor.model_registry.methods.frameworks.mlflow as verification
    except ModuleNotFoundError as exc:
        missing = (exc.name or "").split(".")[0]
        if missing not in _MLFLOW_EXTRA_MODULES:
            raise
        raise CommandError(
            f'model verification needs the "mlflow" extra ({missing} is not installed): {_MLFLOW_EXTRA_INSTALL}'
        ) from None
    return verification


def _local_model_uri(args: argparse.Namespace) -> bool:
    """Whether MODEL_URI names a folder on this machine (a file: URI or a path),
    rather than a model that MLflow resolves; any other scheme is refused."""
    from urllib.parse import urlsplit

    scheme = urlsplit(args.model_uri).scheme.lower()
    if scheme in _MLFLOW_URI_SCHEMES:
        return False
    if scheme == "file" or not scheme or (os.name == "nt" and len(scheme) == 1):  # "C:\\..." on Windows
        return True
    _usage_error(args, f"MODEL_URI {args.model_uri!r}: a {scheme}: URI is not verified (its model code would "
                       f"come from elsewhere); expected {MODEL_URI_FORMS}")


def _file_uri_path(args: argparse.Namespace) -> str:
    from urllib.parse import urlsplit
    from urllib.request import url2pathname

    parts = urlsplit(args.model_uri)
    if parts.netloc not in ("", "localhost"):
        _usage_error(args, f"MODEL_URI {args.model_uri}: not a local file URI")
    return url2pathname(parts.path)


def _read_samples(args: argparse.Namespace) -> Dict[str, list]:
    if args.samples is None:
        return {}
    from zelkor.model_registry.methods.samples import SamplesFileError, read_samples_file

    try:
        return read_samples_file(args.samples)
    except SamplesFileError as exc:
        _usage_error(args, f"--samples {_one_line(exc)}")


def _mlflow_failure(what: str, exc: Exception) -> "CommandError":
    """A model MLflow could not resolve or read, with MLflow's reason in one line."""
    lines = str(exc).strip().splitlines()
    return CommandError(f"{what}: {lines[0] if lines else type(exc).__name__}")


def _stored_size(verification: Any, run: Any, info: Any) -> int:
    """The model's stored size: on this machine's disk with nothing to
    configure, elsewhere through the model registry's object-store settings."""
    import zelkor.settings as settings_module

    size = verification._local_artifact_size_bytes(run, info)
    if size is not None:
        return size
    registry = settings_module.settings.model_registry
    if registry is None or registry.data is None:
        where = info.artifact_path if ":/" in str(info.artifact_path) else run.info.artifact_uri
        keys = ", ".join(settings_module.MLFLOW_KEYS)
        raise CommandError(
            f"the model's artifacts are not on this machine ({where}): measuring them needs the object store's "
            f"endpoint and credentials, the model registry's settings {keys}, in the environment or in "
            f"{settings_module.get_dotenv_path()}"
        )
    return verification.get_artifact_size_bytes(run, info)


def _cmd_verify(args: argparse.Namespace, console: _Console) -> int:
    console.err(VERIFY_WARNING)
    local = _local_model_uri(args)
    # A file: URI is read as the folder it names, as both MLflow majors read a path.
    model_uri = _file_uri_path(args) if local and args.model_uri.lower().startswith("file:") else args.model_uri
    tracking_uri = args.tracking_uri or os.environ.get("MLFLOW_TRACKING_URI")
    if not tracking_uri and not local:
        _usage_error(args, "no tracking URI: give --tracking-uri or set MLFLOW_TRACKING_URI")
    verification = _import_verification()
    inputs = _read_samples(args)

    import mlflow

    from zelkor.settings import settings

    data = getattr(settings.model_registry, "data", None)
    console.keep_secret(getattr(data, "secret_access_key", None))
    if tracking_uri:
        mlflow.set_tracking_uri(tracking_uri)
    console.out(f"model: {args.model_uri}")
    try:
        try:
            info = mlflow.models.get_model_info(model_uri)
        except Exception as exc:  # MLflow's own word on a URI it cannot resolve
            raise _mlflow_failure(f"MLflow cannot read {args.model_uri}", exc) from None
        framework = verification.extract_framework_type_from(info)
        console.out(f"framework: {framework}")
        if local:
            # The folder given is the model's own location, wherever its MLmodel says it was logged.
            size = _stored_size(verification, None, SimpleNamespace(artifact_path=os.path.abspath(model_uri)))
        else:
            run = mlflow.get_run(info.run_id) if info.run_id else None
            size = _stored_size(verification, run, info)
        console.out(f"stored artifacts: {size_text(size)}")
        console.err(f"loading the model and running {_count(sum(map(len, inputs.values())), 'sample')}...")
        started = time.monotonic()
        outputs = verification.evaluate_model(info, inputs)
        console.err(f"done in {time.monotonic() - started:.1f} s")
    except Exception as exc:  # whatever stopped it is the verdict, not a traceback
        console.out(verdict_line(error=exc))
        return EXIT_FAILED
    for method, results in outputs.items():
        for i, result in enumerate(results):
            console.out(f"{method}[{i}]: {_describe_output(result)}")
    console.out(verdict_line(framework, size, outputs))
    return EXIT_OK


# -------------------------------------------------------------------- parser


def _version() -> str:
    import zelkor

    return f"zelkor {zelkor.__version__}"


class _Parser(argparse.ArgumentParser):
    """argparse with no prefix matching (``--passw`` is not ``--password``) and
    messages that repeat no option's ``=value`` and escape unsafe characters."""

    def __init__(self, **kwargs: Any) -> None:
        super().__init__(allow_abbrev=False, **kwargs)

    def error(self, message: str) -> NoReturn:
        # An explicit "=value" is named, never repeated.
        message = _EXPLICIT_ARGUMENT_RE.sub("ignored explicit argument (not repeated)", message)
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {escape_unsafe(message)}\n")


_EXPLICIT_ARGUMENT_RE = re.compile(r"ignored explicit argument .*", re.DOTALL)


def _parse(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = build_parser()
    args, extras = parser.parse_known_args(argv)
    if extras:
        # An unknown option is named without its "=value"; on login a stray
        # word may well be the password, and is not repeated either.
        hide_words = args.command == "login"
        shown = [
            word.partition("=")[0] + ("=..." if "=" in word else "") if word.startswith("-") and len(word) > 1
            else "(a word, not repeated)" if hide_words else word
            for word in extras
        ]
        args.parser.error(f"unrecognized arguments: {' '.join(shown)}")
    return args


def build_parser() -> argparse.ArgumentParser:
    from zelkor.common.values import DatabaseType
    from zelkor.inference_services.values import InferenceDatabaseRecordsMatchType

    parser = _Parser(
        prog="zelkor",
        description="The zelkor SDK from a shell: log in, choose a workspace, build SQL, verify a model.",
        epilog=EXIT_RULE,
    )
    parser.add_argument("--version", action="version", version=_version())
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, handler: Callable[..., int], help_text: str, epilog: str = "",
                under: Any = commands) -> argparse.ArgumentParser:
        sub = under.add_parser(name, help=help_text, description=help_text,
                               epilog=f"{epilog} {EXIT_RULE}".lstrip())
        sub.set_defaults(handler=handler, parser=sub)
        return sub

    login = command(
        "login", _cmd_login, "Log in to the platform and keep the SDK token in your settings file.",
        epilog="The password is prompted for without echo, or read from standard input with "
               "--password-stdin; it is never an argument.",
    )
    login.add_argument("--email", help="your account's email (prompted for when missing)")
    login.add_argument("--password-stdin", action="store_true", help="read the password from standard input")
    login.add_argument("--password", action=_RefusePassword, help=argparse.SUPPRESS)
    login.add_argument("--server", metavar="URL",
                       help="the platform's address, http(s)://host[:port][/prefix]; saved with the token")

    command("logout", _cmd_logout, "Delete the SDK token on the server and remove it from your settings file.")
    command("whoami", _cmd_whoami, "Show the profile of the logged-in user.")

    workspaces = command("workspaces", _cmd_workspaces,
                         "List the workspaces you have joined (the selected one is marked).")
    actions = workspaces.add_subparsers(dest="action", metavar="ACTION")
    select = command("select", _cmd_workspaces_select, "Select one of your workspaces as the current one.",
                     under=actions)
    select.add_argument("id", metavar="ID", type=int, help="the workspace's id")

    ops = ", ".join(m.value for m in InferenceDatabaseRecordsMatchType)
    sql = command(
        "sql", _cmd_sql, "Print the SQL of a table view, and its parameters as JSON.",
        epilog=f"OP is one of {ops}. VALUE is read as JSON when it parses (200 a number, true a boolean, "
               "'\"200\"' a text), else as text. Parameters are written :name; bind them with "
               "SQLAlchemy's text().",
    )
    sql.add_argument("dialect", metavar="DIALECT", choices=[t.value for t in DatabaseType],
                     help="one of %(choices)s")
    sql.add_argument("table", metavar="TABLE", nargs="?", help="the table to read")
    sql.add_argument("--filter", nargs=3, action="append", metavar=("COL", "OP", "VALUE"),
                     help="keep the rows whose COL compares to VALUE by OP (repeatable)")
    sql.add_argument("--sort", nargs=2, action="append", metavar=("COL", "ASC|DESC"),
                     help="sort by COL (repeatable; the first is the main key)")
    sql.add_argument("--limit", type=int, metavar="N", help="at most N rows")
    sql.add_argument("--offset", type=int, metavar="N", help="skip the first N rows")
    sql.add_argument("--schema", metavar="TABLE", help="print the query that lists TABLE's columns instead")
    sql.add_argument("--json", action="store_true", help='print one JSON object {"sql": ..., "parameters": ...}')

    verify = command(
        "verify", _cmd_verify,
        "Verify a model registered with MLflow: framework, stored size, a run on samples, a verdict.",
        epilog=f"MODEL_URI is one of {MODEL_URI_FORMS}; a folder on this machine is measured with nothing "
               "to configure, an object store through the ZELKOR_MLFLOW_* settings. "
               'FILE.json maps method names to lists of inputs, e.g. {"predict": [{"x": [1.0, 2.0]}]}: '
               "an object (or a list of objects) is a data frame, another list an array, a text a text. "
               "Needs the mlflow extra: " + _MLFLOW_EXTRA_INSTALL + ".",
    )
    verify.add_argument("model_uri", metavar="MODEL_URI", help="the model: an MLflow model URI or a local folder")
    verify.add_argument("--tracking-uri", metavar="URI", help="the MLflow tracking URI (default: MLFLOW_TRACKING_URI)")
    verify.add_argument("--samples", metavar="FILE.json", help="the inputs to run the model's methods on")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line ``argv`` (default: the process's); return the exit status."""
    args = _parse(argv)
    console = _Console()

    def show_warning(message: Any, *_: Any, **__: Any) -> None:
        text = _one_line(message)
        console.err(f"zelkor {args.command}: warning: {text[len('zelkor: '):] if text.startswith('zelkor: ') else text}")

    shown_before = warnings.showwarning
    warnings.showwarning = show_warning
    try:
        return args.handler(args, console)
    except CommandError as exc:
        console.err(f"zelkor {args.command}: error: {exc}")
        return EXIT_FAILED
    except KeyboardInterrupt:
        console.err(f"zelkor {args.command}: interrupted")
        return EXIT_INTERRUPTED
    except Exception as exc:  # a message, not a traceback; secrets masked
        console.err(f"zelkor {args.command}: error: {_describe_failure(exc)}")
        return EXIT_FAILED
    finally:
        warnings.showwarning = shown_before


if __name__ == "__main__":
    sys.exit(main())
