import _tkz_cpp


def test_module_answers():
    assert _tkz_cpp.core_version() == "0.3.12"
    result = _tkz_cpp.analyze({"positions": [[0.0, 0.0, 0.0]], "waters": [{"oxygen": 0}]})
    assert result["effective_bond_mode"] == "oo"
