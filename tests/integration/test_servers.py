"""The real-server fixtures give working, private, password-protected databases."""

import pytest

SERVERS = ["postgres_url", "mariadb_url"]


@pytest.fixture(params=SERVERS)
def url(request):
    # The server fixtures check SQLAlchemy and the drivers through require(),
    # so that under CI a missing one fails instead of skipping.
    return request.getfixturevalue(request.param)


def text(sql):
    import sqlalchemy

    return sqlalchemy.text(sql)


def _engine(url):
    import sqlalchemy

    # NullPool: every connect() below is a new session on the server.
    return sqlalchemy.create_engine(url, poolclass=sqlalchemy.pool.NullPool)


def test_answers_a_query_on_loopback(url):
    assert url.host == "127.0.0.1"
    with _engine(url).connect() as conn:
        assert conn.execute(text("SELECT 1 + :n"), {"n": 41}).scalar_one() == 42


def test_table_survives_into_a_second_connection(url):
    engine = _engine(url)
    with engine.begin() as conn:
        conn.execute(text("DROP TABLE IF EXISTS smoke_rows"))
        conn.execute(text("CREATE TABLE smoke_rows (id INTEGER PRIMARY KEY, label VARCHAR(20))"))
        conn.execute(
            text("INSERT INTO smoke_rows (id, label) VALUES (:id, :label)"),
            [{"id": 1, "label": "first"}, {"id": 2, "label": "ünïcode"}],
        )
    with engine.connect() as conn:
        rows = conn.execute(text("SELECT id, label FROM smoke_rows ORDER BY id")).all()
    assert [tuple(r) for r in rows] == [(1, "first"), (2, "ünïcode")]


def test_wrong_password_is_refused(url):
    import sqlalchemy

    bad = url.set(password="not-" + url.password)
    with pytest.raises(sqlalchemy.exc.OperationalError):
        with _engine(bad).connect():
            pass


def test_password_does_not_show_in_the_url_text(url):
    assert url.password
    assert url.password not in str(url)
    assert url.password not in repr(url)
