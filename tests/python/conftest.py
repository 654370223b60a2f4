import pytest
import vellox


@pytest.fixture
def db():
    return vellox.open(":memory:", dimensions=3)
