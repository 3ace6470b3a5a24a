"""Episode tables from long sensor readings."""
import pandas as pd
import pytest

from vornik_ts_libs.deps.zirv.utils.episode_builder import generate_episode_data


@pytest.fixture
def readings():
    return pd.DataFrame({"episode": [3, 1, 3, 2], "t": [10, 11, 12, 13], "temp": [1.0, 2.0, 3.0, 4.0],
                         "load": [5.0, 6.0, 7.0, 8.0]})


def test_one_row_per_episode_in_id_order(readings):
    table = generate_episode_data(readings, "episode", ["temp", "load"], "t")
    assert list(table.columns) == ["episode", "episode_data"]
    assert table["episode"].tolist() == [1, 2, 3] and table.index.tolist() == [0, 1, 2]
    third = table["episode_data"][2]
    assert isinstance(third, pd.DataFrame) and list(third.columns) == ["t", "temp", "load"]
    assert third.index.tolist() == [0, 2] and third["temp"].tolist() == [1.0, 3.0]


def test_dict_cells_keep_row_labels(readings):
    table = generate_episode_data(readings, episode_id="episode", sensor_columns=["temp"], time_column=None,
                                  episode_data_type=1)
    assert table["episode_data"][2] == {"temp": {0: 1.0, 2: 3.0}}


@pytest.mark.parametrize("kind", [True, 1.0])
def test_type_compared_by_equality(readings, kind):
    assert isinstance(generate_episode_data(readings, "episode", ["temp"], None, kind)["episode_data"][0], dict)


@pytest.mark.parametrize("sensors, time, expected", [(None, None, []), (None, "t", ["t"])])
def test_missing_column_lists(readings, sensors, time, expected):
    cell = generate_episode_data(readings, "episode", sensors, time)["episode_data"][0]
    assert list(cell.columns) == expected and cell.index.tolist() == [1]


def test_caller_list_not_changed(readings):
    sensors = ["temp"]
    generate_episode_data(readings, "episode", sensors, "t")
    assert sensors == ["temp"]


def test_errors(readings):
    with pytest.raises(Exception, match="^`episode_data_type` value is invalid. Provide value of either 0 or 1.$"):
        generate_episode_data(readings, "episode", ["temp"], None, "1")
    with pytest.raises(KeyError):
        generate_episode_data(readings, "episode", ["pressure"], None)
    with pytest.raises(ValueError):  # no episode: the id label cannot be given to an empty table
        generate_episode_data(readings.iloc[:0], "episode", ["temp"], None, 5)
    # the ids would be written over by the episodes
    with pytest.raises(ValueError, match="^The episode id column is named 'episode_data', the name of the table's"):
        generate_episode_data(readings.rename(columns={"episode": "episode_data"}), "episode_data", ["temp"], None, 1)


def test_unused_category_of_a_categorical_id_is_no_episode(readings):
    readings["episode"] = pd.Categorical(readings["episode"], categories=[1, 2, 3, 4])
    table = generate_episode_data(readings, "episode", ["temp"], "t")
    assert table["episode"].tolist() == [1, 2, 3]
    assert [len(cell) for cell in table["episode_data"]] == [1, 1, 2]
