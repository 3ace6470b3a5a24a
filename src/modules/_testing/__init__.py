"""Small compiled modules that exercise the shared class machinery in the test suite."""
