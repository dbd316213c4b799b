"""What zelkor's native core does, end to end, in one short run.

1. The SQL of one table view of logged inferences, for all five databases.
2. The PostgreSQL text run for real: against an embedded DuckDB by default
   (it reads that dialect), or a PostgreSQL server given with --postgres-url.
3. The same kind of query from the `zelkor` command: `zelkor sql ...`.
4. A small model registered in a local MLflow store: its framework, the size
   of its stored artifacts, a verification run on its samples, and a verdict.

Run it with `make demo` (which sets up its environment), or directly in an
environment that has zelkor installed with the demo extra.
"""

import argparse
import logging
import re
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
from pathlib import Path

from zelkor.cli import verdict_line
from zelkor.common.values import DatabaseType
from zelkor.inference_services.dialectory import DBQueryBuilderFactory
from zelkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSortOrderType,
    InferenceDatabaseRecordsSorting,
)

ROWS = [
    (1, "/v1/predict", 200, 12.5, "2026-12-01 10:00:00"),
    (2, "/v1/predict", 500, 80.0, "2026-12-01 10:01:00"),
    (3, "/v1/explain", 200, 33.1, "2026-12-01 10:02:00"),
    (4, "/v1/predict", 200, 9.4, "2026-12-01 10:03:00"),
    (5, "/health", 200, 0.3, "2026-12-01 10:04:00"),
    (6, "/v1/predict", 200, 15.0, "2026-12-01 10:05:00"),
]


def table_view():
    """The user's view: successful predict calls, slowest first, second page of two."""
    Match, Order = InferenceDatabaseRecordsMatchType, InferenceDatabaseRecordsSortOrderType
    filters = [
        InferenceDatabaseRecordsFilter(column_name="status", match_type=Match.eq, match_value=200),
        InferenceDatabaseRecordsFilter(column_name="path", match_type=Match.like, match_value="predict"),
    ]
    sorting = [
        InferenceDatabaseRecordsSorting(column_name="latency_ms", order_type=Order.desc),
        InferenceDatabaseRecordsSorting(column_name="id", order_type=Order.asc),
    ]
    return dict(table="inference_logs", sorting=sorting, filters=filters, limit=2, offset=1)


def section(title):
    print(f"\n== {title}")


def show_sql(view):
    section("SQL of one table view, per database")
    for db in DatabaseType:
        sql, params = DBQueryBuilderFactory.get_builder(db).build_select_query(**view)
        print(f"-- {db}")
        print(textwrap.indent(textwrap.dedent(sql.strip("\n")).rstrip(), "   "))
    print(f"-- parameters (the same for every database): {params}")


def run_postgres_text(view, postgres_url):
    sql, params = DBQueryBuilderFactory.get_builder(DatabaseType.postgresql).build_select_query(**view)
    create = (
        'CREATE TABLE inference_logs (id INTEGER, path TEXT, status INTEGER, latency_ms DOUBLE PRECISION, '
        "created_at TIMESTAMP)"
    )
    if postgres_url:
        import sqlalchemy

        section(f"Running it on PostgreSQL ({sqlalchemy.engine.make_url(postgres_url).render_as_string()})")
        engine = sqlalchemy.create_engine(postgres_url)
        with engine.begin() as conn:
            conn.execute(sqlalchemy.text("CREATE TEMPORARY TABLE inference_logs (id INTEGER, path TEXT, "
                                         "status INTEGER, latency_ms DOUBLE PRECISION, created_at TIMESTAMP)"))
            conn.execute(sqlalchemy.text("INSERT INTO inference_logs VALUES (:a, :b, :c, :d, :e)"),
                         [dict(zip("abcde", row)) for row in ROWS])
            rows = conn.execute(sqlalchemy.text(sql), params).fetchall()
    else:
        import duckdb

        section("Running it on an embedded DuckDB (it speaks the PostgreSQL dialect)")
        con = duckdb.connect()
        con.execute(create)
        con.executemany("INSERT INTO inference_logs VALUES (?, ?, ?, ?, ?)", ROWS)
        # DuckDB names its parameters $name where the builder writes :name.
        rows = con.execute(re.sub(r":(filter_value_\d+)", r"$\1", sql), params).fetchall()
    for row in rows:
        print(f"   id={row[0]} path={row[1]} status={row[2]} latency_ms={row[3]}")
    expected = sorted((r for r in ROWS if r[2] == 200 and "predict" in r[1]), key=lambda r: (-r[3], r[0]))[1:3]
    assert [r[0] for r in rows] == [r[0] for r in expected], "the database returned other rows than expected"
    print(f"   {len(rows)} rows, as expected")


# The table view of table_view(), as the command line gives it.
SQL_COMMAND = ["sql", "postgresql", "inference_logs", "--filter", "status", "eq", "200",
               "--filter", "path", "like", "predict", "--sort", "latency_ms", "DESC", "--sort", "id", "ASC",
               "--limit", "2", "--offset", "1"]


def run_sql_command(view):
    script = Path(sysconfig.get_path("scripts")) / ("zelkor.exe" if sys.platform == "win32" else "zelkor")
    section(f"The same query from the command line: zelkor {' '.join(SQL_COMMAND)}")
    done = subprocess.run([str(script), *SQL_COMMAND], capture_output=True, text=True)
    print(textwrap.indent(done.stdout + done.stderr, "   "), end="")
    if done.returncode != 0:
        raise SystemExit(f"zelkor sql exited with {done.returncode}")
    sql, _ = DBQueryBuilderFactory.get_builder(DatabaseType.postgresql).build_select_query(**view)
    if not done.stdout.startswith(sql + "\n"):
        raise SystemExit("zelkor sql printed another text than the library builds")
    print("   the same text as the library's PostgreSQL builder gives")


def verify_model():
    import mlflow
    import numpy as np
    import pandas as pd
    from sklearn.linear_model import LogisticRegression

    from zelkor.model_registry.methods.frameworks import mlflow as verification
    from zelkor.settings import MLFlowModelRegistryData, ModelRegistrySettings, settings

    # The store's schema migrations log at INFO; the report is the demo's output.
    logging.disable(logging.INFO)
    section("Verifying a model registered in a local MLflow store")
    store = Path(tempfile.mkdtemp(prefix="zelkor-demo-mlruns-"))
    mlflow.set_tracking_uri(f"sqlite:///{store / 'mlflow.db'}")
    mlflow.set_experiment(
        experiment_id=mlflow.create_experiment("zelkor-demo", artifact_location=(store / "artifacts").as_uri())
    )
    frame = pd.DataFrame({"latency_ms": [r[3] for r in ROWS], "status": [float(r[2]) for r in ROWS]})
    labels = np.array([1 if r[2] != 200 or r[3] > 30 else 0 for r in ROWS])
    model = LogisticRegression().fit(frame, labels)
    try:
        with mlflow.start_run() as run:
            # Naming the requirements spares MLflow inferring them from the environment.
            # MLflow 3 names a logged model; MLflow 2 gives its path in the run.
            where = {"name": "model"} if int(mlflow.__version__.split(".")[0]) >= 3 else {"artifact_path": "model"}
            info = mlflow.sklearn.log_model(
                model,
                **where,
                pip_requirements=["scikit-learn"],
                signature=mlflow.models.infer_signature(frame, model.predict(frame)),
            )
            # The size check reads the registry's connection data from the settings.
            settings.model_registry = ModelRegistrySettings(MLFlowModelRegistryData())
            size = verification.get_artifact_size_bytes(run, info)
        framework = verification.extract_framework_type_from(info)
        print(f"   framework: {framework}")
        print(f"   stored artifacts: {size} bytes in {info.model_uri}")
        outputs = verification.evaluate_model(info, {"predict": [frame], "predict_proba": [frame.head(3)]})
    except Exception as exc:  # the demo reports why, as the verdict
        print(f"   {verdict_line(error=exc)}")
        return False
    for method, results in outputs.items():
        print(f"   {method}: {type(results[0]).__name__} of shape {results[0].shape}")
    print(f"   {verdict_line(framework, size, outputs)}")
    return True


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--postgres-url", help="run the PostgreSQL text on this server instead of DuckDB")
    parser.add_argument("--skip-model", action="store_true", help="leave out the MLflow part")
    args = parser.parse_args(argv)
    view = table_view()
    show_sql(view)
    run_postgres_text(view, args.postgres_url)
    run_sql_command(view)
    if not args.skip_model and not verify_model():
        raise SystemExit("the model did not pass verification")
    print("\nAll done.")


if __name__ == "__main__":
    main(sys.argv[1:])
