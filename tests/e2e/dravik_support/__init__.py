"""Helpers of the black-box tests, which import them from the modules of this package; the
fixtures are in conftest.py. No test is collected from here."""
