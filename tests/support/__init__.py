"""What the suite's test files share, and the benchmarks with them, apart from the fixtures
(tests/conftest.py): `common` (fakes of the service's collaborators, waiting for a state, the
simulated robot and the file store, `tamberlo` subprocesses and what they leave), `intervals`
(the service's waits in one table, and their quick values), `peers` (hostile and scripted link
peers), `reference` (the plain-Python form of the compiled module), `leaks` (the leak check's
cases) and `webtools` (the web view's tools). `programs/` holds the programs that tests run in a
process of their own, by path (common.program()).

pytest finds the package through the `pythonpath` setting in pyproject.toml.
"""
