"""What the tests share; test modules import it as ``tests.support.<module>``.

Fixtures (registered for every test by tests/conftest.py):
  servers.py       ``postgres_url``, ``mariadb_url``: real database servers for the session
  mlflow_store.py  ``mlflow_store``, ``s3_server`` (moto), ``model_factory`` and the real-model fixtures, ``zm``
  http.py          ``loopback_http``: the HTTP server on loopback, with per-test routes
  platform.py      ``platform``, ``logged_in``: the platform's REST server on that HTTP server
  isolation.py     ``isolated_settings``, ``dotenv_path``, ``subprocess_env``: one test's settings

Helpers:
  components.py    the rule for a missing component: skipped here, failed under ZELKOR_CI=1
  interpreter.py   code run in a fresh interpreter
  records.py       the installed pydantic generation
  mappings.py      a mapping that is not a dict
  query_records.py the filter and sort records a SELECT is built from
  enumerations.py  what every text enumeration is
  custom_queries.py  the tables of custom queries, shared by the unit and the server tests
  hostile.py       hostile objects, strategies and the agreement of a native call with its model
  builders.py      the SQL builders of the unit tests: every dialect, the base algorithm, record stand-ins
  builder_model.py the Python model of the SQL builders
"""
