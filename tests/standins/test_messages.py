import re

import pytest

from vornik_ts_libs.utils.messages.messages import Messages

USED = ["VORNIKTSLIBS0010W", "VORNIKTSLIBS0011W", "VORNIKTSLIBS0106E", "VORNIKTSLIBS0042E",
        "VORNIKTSLIBS0043E", "VORNIKTSLIBS0044E", "VORNIKTSLIBS0045E", "VORNIKTSLIBS0046E",
        "VORNIKTSLIBS0047E", "VORNIKTSLIBS0048E", "VORNIKTSLIBS0049E", "VORNIKTSLIBS0050E",
        "VORNIKTSLIBS0051E", "VORNIKTSLIBS0052E", "VORNIKTSLIBS0053E", "VORNIKTSLIBS0055E",
        "VORNIKTSLIBS0067E"]


@pytest.mark.parametrize("message_id", USED)
def test_every_identifier_has_a_text_led_by_it(message_id):
    args = ("x", "y") if message_id in ("VORNIKTSLIBS0046E", "VORNIKTSLIBS0047E", "VORNIKTSLIBS0048E",
                                          "VORNIKTSLIBS0055E") else ()
    text = Messages.get_message(*args, message_id=message_id)
    assert text.startswith(message_id + ": ") and len(text) > len(message_id) + 10
    assert "{" not in text


@pytest.mark.parametrize("args, message_id, expected", [
    (("5", "3"), "VORNIKTSLIBS0047E", "VORNIKTSLIBS0047E: The look-back window 5 needs at least 5 rows; got 3."),
    (("4", "5"), "VORNIKTSLIBS0048E",
     "VORNIKTSLIBS0048E: Recursive multi-step prediction needs exactly 4 rows, one look-back window; got 5."),
    (("Rolling",), "VORNIKTSLIBS0046E",
     "VORNIKTSLIBS0046E: Prediction type 'Rolling' is not supported here. Use 'forecast', or 'sliding' with a "
     "pred_win of at least 1."),
    (("shapes differ",), "VORNIKTSLIBS0055E",
     "VORNIKTSLIBS0055E: The stored look-back history could not be joined to the input rows: shapes differ"),
])
def test_format_arguments_are_filled_by_position(args, message_id, expected):
    assert Messages.get_message(*args, message_id=message_id) == expected


def test_unknown_identifier_and_missing_argument_are_refused():
    with pytest.raises(KeyError, match=re.escape("Unknown message identifier 'VORNIKTSLIBS9999E'")):
        Messages.get_message(message_id="VORNIKTSLIBS9999E")
    with pytest.raises(IndexError):
        Messages.get_message("5", message_id="VORNIKTSLIBS0047E")


def test_identifiers_lists_the_catalogue():
    assert set(USED) <= set(Messages.identifiers())
