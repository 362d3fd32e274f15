"""BenchmarkingDescription and ProceduralGenerationDescription from Python,
and the check of the descriptions against the simulator (reached through
run, which checks before anything else)."""

import gc
import os
import weakref

import pytest

import veskari
from builders import description, entry


# ------------------------------------------------------------------ fields

def test_defaults():
    d = veskari.BenchmarkingDescription()
    assert (d.world_name, d.mission_name, d.procedural_descriptions, d.trials) == ("", "", [], 0)
    p = veskari.ProceduralGenerationDescription()
    assert (p.procedural_location, p.radius, p.seed) == ("", 0.0, 0)
    assert type(p.radius) is float


@pytest.mark.parametrize("cls", [veskari.BenchmarkingDescription,
                                 veskari.ProceduralGenerationDescription])
def test_constructor_takes_no_arguments(cls):
    with pytest.raises(TypeError):
        cls(1)


TEXT_FIELDS = [(veskari.BenchmarkingDescription, "world_name"),
               (veskari.BenchmarkingDescription, "mission_name"),
               (veskari.ProceduralGenerationDescription, "procedural_location")]


@pytest.mark.parametrize("cls,field", TEXT_FIELDS)
def test_text_fields_take_str_and_bytes(cls, field):
    record = cls()
    setattr(record, field, "Metsä 森 ")
    assert getattr(record, field) == "Metsä 森 "
    setattr(record, field, "Metsä".encode("utf-8"))
    assert getattr(record, field) == "Metsä"
    setattr(record, field, "")
    assert getattr(record, field) == ""


@pytest.mark.parametrize("cls,field", TEXT_FIELDS)
def test_invalid_utf8_is_kept_but_cannot_be_read(cls, field):
    record = cls()
    setattr(record, field, b"\xff\xfeok")
    with pytest.raises(UnicodeDecodeError):
        getattr(record, field)
    setattr(record, field, "fine")
    assert getattr(record, field) == "fine"


@pytest.mark.parametrize("cls,field", TEXT_FIELDS)
@pytest.mark.parametrize("bad", [None, 1, 2.5, ["x"]])
def test_text_fields_refuse_other_types(cls, field, bad):
    record = cls()
    setattr(record, field, "kept")
    with pytest.raises(TypeError):
        setattr(record, field, bad)
    assert getattr(record, field) == "kept"


INT_FIELDS = [(veskari.BenchmarkingDescription, "trials"),
              (veskari.ProceduralGenerationDescription, "seed")]


@pytest.mark.parametrize("cls,field", INT_FIELDS)
def test_int32_fields(cls, field):
    record = cls()
    for value in (-2 ** 31, -1, 0, 2 ** 31 - 1):
        setattr(record, field, value)
        assert getattr(record, field) == value
    setattr(record, field, True)  # a Python bool is an int
    assert getattr(record, field) == 1


@pytest.mark.parametrize("cls,field", INT_FIELDS)
@pytest.mark.parametrize("bad", [2.5, 3.0, 2 ** 31, -2 ** 31 - 1, "3", None])
def test_int32_fields_refuse_floats_and_out_of_range(cls, field, bad):
    record = cls()
    setattr(record, field, 5)
    with pytest.raises(TypeError):
        setattr(record, field, bad)
    assert getattr(record, field) == 5


def test_radius_is_a_float32():
    p = veskari.ProceduralGenerationDescription()
    p.radius = 0.1
    assert p.radius == 0.10000000149011612
    p.radius = 3
    assert p.radius == 3.0 and type(p.radius) is float
    p.radius = 1e39  # beyond float32: infinity
    assert p.radius == float("inf")
    for bad in ("1", None, [1.0]):
        with pytest.raises(TypeError):
            p.radius = bad
    assert p.radius == float("inf")


# ------------------------------------------------- the list of procedural entries

def test_each_read_is_a_new_list_of_views():
    d = description(entries=[entry("A", 1.0, 1), entry("B", 2.0, 2)])
    first, second = d.procedural_descriptions, d.procedural_descriptions
    assert first is not second
    assert [p.procedural_location for p in first] == ["A", "B"]

    first[1].radius = 9.5
    first[0].procedural_location = "Z"
    first[0].seed = -4
    assert [(p.procedural_location, p.radius, p.seed) for p in d.procedural_descriptions] == \
        [("Z", 1.0, -4), ("B", 9.5, 2)]


def test_changing_the_read_list_does_not_change_the_description():
    d = description(entries=[entry("A")])
    items = d.procedural_descriptions
    items.append(entry("B"))
    items.reverse()
    del items[:]
    assert [p.procedural_location for p in d.procedural_descriptions] == ["A"]


def test_assignment_stores_copies():
    source = entry("A", 1.0, 1)
    d = veskari.BenchmarkingDescription()
    d.procedural_descriptions = [source, source]
    source.radius = 5.0
    source.procedural_location = "X"
    assert [(p.procedural_location, p.radius) for p in d.procedural_descriptions] == \
        [("A", 1.0), ("A", 1.0)]
    stored = d.procedural_descriptions
    stored[0].seed = 3
    assert stored[1].seed == 1  # two entries, not one shared


@pytest.mark.parametrize("make", [list, tuple], ids=["list", "tuple"])
def test_assignment_takes_any_sequence(make):
    d = veskari.BenchmarkingDescription()
    d.procedural_descriptions = make([entry("A"), entry("B")])
    assert [p.procedural_location for p in d.procedural_descriptions] == ["A", "B"]
    d.procedural_descriptions = make([])
    assert d.procedural_descriptions == []


@pytest.mark.parametrize("bad", ["AB", b"AB", 1, entry(), [entry(), 1], [veskari.BenchmarkingDescription()],
                                 (x for x in [entry()])],
                         ids=["str", "bytes", "int", "single", "mixed", "wrong-class", "generator"])
def test_assignment_refuses_other_types(bad):
    d = description(entries=[entry("kept")])
    with pytest.raises(TypeError):
        d.procedural_descriptions = bad
    assert [p.procedural_location for p in d.procedural_descriptions] == ["kept"]


def test_none_in_the_list_is_refused():
    d = description(entries=[entry("kept")])
    with pytest.raises(TypeError):
        d.procedural_descriptions = [entry(), None]
    assert [p.procedural_location for p in d.procedural_descriptions] == ["kept"]


def test_an_item_keeps_its_description_alive():
    d = description(entries=[entry("A", 1.5)])
    alive = weakref.ref(d)
    item = d.procedural_descriptions[0]
    del d
    gc.collect()
    assert alive() is not None
    item.radius = 2.5
    assert alive().procedural_descriptions[0].radius == 2.5
    del item
    gc.collect()
    assert alive() is None


def test_an_item_read_before_reassignment_becomes_a_detached_copy():
    d = description(entries=[entry("A", 1.0, 1), entry("B", 2.0, 2)])
    old = d.procedural_descriptions
    d.procedural_descriptions = [entry("C", 3.0, 3)]
    # Reassign again while views of both earlier lists exist.
    middle = d.procedural_descriptions
    d.procedural_descriptions = middle + old + [entry("D", 4.0, 4)]
    # Churn the allocator so that freed memory would be reused.
    junk = [description(entries=[entry("junk" * 10, 9.0, 9)] * 3) for _ in range(200)]

    assert [(p.procedural_location, p.radius, p.seed) for p in old] == [("A", 1.0, 1), ("B", 2.0, 2)]
    assert (middle[0].procedural_location, middle[0].seed) == ("C", 3)
    old[0].radius = 42.0
    old[1].procedural_location = "changed"
    middle[0].seed = 99
    assert [(p.procedural_location, p.radius, p.seed) for p in d.procedural_descriptions] == \
        [("C", 3.0, 3), ("A", 1.0, 1), ("B", 2.0, 2), ("D", 4.0, 4)]
    assert old[0].radius == 42.0 and old[1].procedural_location == "changed"
    del junk


def test_reassigning_the_list_to_itself_keeps_the_values():
    d = description(entries=[entry("A", 1.0, 1), entry("B", 2.0, 2)])
    for _ in range(50):
        d.procedural_descriptions = d.procedural_descriptions
    items = d.procedural_descriptions
    assert [(p.procedural_location, p.radius, p.seed) for p in items] == [("A", 1.0, 1), ("B", 2.0, 2)]


# ------------------------------------------------------------------ the check

def checked(sim, tmp_path, descriptions):
    """Runs an interface over the descriptions; returns the exception of the
    check, or None when the run went through."""
    interface = veskari.BenchmarkingInterface(sim.host, sim.port)
    for d in descriptions:
        interface.add_benchmarking_description(d)
    try:
        interface.run(str(tmp_path / "out"))
    except RuntimeError as error:
        return error
    return None


def run_names(sim):
    return [name for name in sim.names() if name != "cancel_task"]


def test_no_descriptions_ask_for_the_worlds_once(sim, tmp_path):
    assert checked(sim, tmp_path, []) is None
    assert run_names(sim) == ["get_available_worlds"]


@pytest.mark.parametrize("offered,name", [
    ([], "W"),
    (["Forest"], "forest"),
    (["W"], "W "),
    (["W"], ""),
    (["Metsä"], "Metsa"),
])
def test_unknown_world(sim, tmp_path, capfd, offered, name):
    sim.reply("get_available_worlds", offered)
    error = checked(sim, tmp_path, [description(world=name, entries=[entry()])])
    assert str(error) == "The world '%s' does not exist." % name
    assert run_names(sim) == ["get_available_worlds"]
    assert not os.path.exists(tmp_path / "out")
    assert capfd.readouterr().out == ""


def test_empty_world_name_passes_when_offered(sim, tmp_path):
    sim.reply("get_available_worlds", ["W", ""])
    sim.reply("get_procedural_locations", [""])
    assert checked(sim, tmp_path, [description(world="", trials=0, entries=[entry("")])]) is None
    assert sim.requests("load_world")[0].params == [""]


@pytest.mark.parametrize("locations,location", [
    ([], "L"),
    (["l"], "L"),
    (["L"], ""),
    (["L1", "L2"], "L3"),
])
def test_unknown_location(sim, tmp_path, capfd, locations, location):
    sim.reply("get_procedural_locations", locations)
    error = checked(sim, tmp_path, [description(entries=[entry(locations[0] if locations else "X"),
                                                         entry(location)])
                                    if locations else description(entries=[entry(location)])])
    assert str(error) == "The procedural location '%s' does not exist in world 'W'." % location
    assert run_names(sim) == ["get_available_worlds", "load_world", "get_procedural_locations"]
    assert not os.path.exists(tmp_path / "out")
    assert capfd.readouterr().out == ""


def test_calls_of_the_check(sim, tmp_path):
    sim.reply("get_available_worlds", ["W", "V"])
    sim.reply("get_procedural_locations", ["L", "K"])
    descriptions = [
        description("W", entries=[entry("L"), entry("K"), entry("L")], trials=0),
        description("V", trials=0),  # no entries: no load
        description("W", entries=[entry("K")], trials=0),  # the same world again
    ]
    assert checked(sim, tmp_path, descriptions) is None
    assert run_names(sim) == ["get_available_worlds",
                              "load_world", "get_procedural_locations",
                              "load_world", "get_procedural_locations"]
    assert [r.params for r in sim.requests("load_world")] == [["W"], ["W"]]


def test_second_description_fails_after_the_first_passed(sim, tmp_path):
    error = checked(sim, tmp_path, [description("W", entries=[entry()]), description("X")])
    assert str(error) == "The world 'X' does not exist."
    assert run_names(sim) == ["get_available_worlds", "load_world", "get_procedural_locations"]


def test_first_failure_ends_the_check(sim, tmp_path):
    error = checked(sim, tmp_path, [description("X"), description("Y")])
    assert str(error) == "The world 'X' does not exist."


def test_refused_load_during_the_check(sim, tmp_path, capfd):
    sim.reply("load_world", False)
    error = checked(sim, tmp_path, [description(entries=[entry()])])
    assert isinstance(error, RuntimeError)
    assert "get_procedural_locations" not in sim.names()
    assert not os.path.exists(tmp_path / "out")
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("cls,field,value", [
    (veskari.BenchmarkingDescription, "world_name", "x"),
    (veskari.BenchmarkingDescription, "procedural_descriptions", []),
    (veskari.BenchmarkingDescription, "trials", 1),
    (veskari.ProceduralGenerationDescription, "radius", 1.0),
])
def test_properties_on_something_else_are_refused(cls, field, value):
    prop = getattr(cls, field)
    for other in (None, object()):
        with pytest.raises(TypeError):
            prop.fget(other)
        with pytest.raises(TypeError):
            prop.fset(other, value)
