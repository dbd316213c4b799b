"""zelkor.model_registry.methods.frameworks.common: the check that a model has the methods asked for."""

import pytest

from zelkor.model_registry.methods.frameworks.common import has_method_names

pytestmark = pytest.mark.usefixtures("isolated_settings")


class Model:
    label = "not callable"

    def predict(self, x):
        return x

    def predict_proba(self, x):
        return x

    @property
    def broken(self):
        raise AttributeError("inner")


def test_has_method_names_passes():
    assert has_method_names(Model(), ["predict", "predict_proba"]) is None
    assert has_method_names(Model(), []) is None
    assert has_method_names(Model(), "predict") is None


def test_has_method_names_names_every_missing_method_and_the_type():
    with pytest.raises(AttributeError) as info:
        has_method_names(Model(), ["predict", "transform", "fit", "transform"])
    message = str(info.value)
    assert "'transform'" in message and "'fit'" in message and "'predict'" not in message
    assert message.count("transform") == 1
    assert f"{__name__}.Model" in message


def test_non_callable_attribute_is_missing():
    with pytest.raises(AttributeError, match="label"):
        has_method_names(Model(), ["label"])


def test_attribute_error_of_a_property_counts_as_missing():
    with pytest.raises(AttributeError, match="broken"):
        has_method_names(Model(), ["broken"])


def test_builtin_type_named_plainly():
    with pytest.raises(AttributeError, match=r"^'list' object has no method 'predict'$"):
        has_method_names([], ["predict"])


def test_names_must_be_text():
    with pytest.raises(TypeError):
        has_method_names(Model(), [1])
