"""Records: classes whose fields are their annotations, each with its
default, given an __init__ (the fields in order, by position or by name),
an __eq__ and a __repr__: what the standard library's dataclasses make of
such a class, for the little used here, without that module, whose import
(with inspect's) would add about ten milliseconds to every start.

    @record
    class Tally:
        count: int = 0
        lines: list = field(default_factory=list)
"""

_NO_VALUE = object()


class _Factory:
    __slots__ = ("make",)

    def __init__(self, make):
        self.make = make


def field(default_factory):
    """A field's default made anew for each record (a list, a dict)."""
    return _Factory(default_factory)


def record(cls):
    """cls with __init__, __eq__ and __repr__ over its annotated fields.
    As with dataclasses, a plain default stays a class attribute and equal
    records are unhashable."""
    names = list(cls.__dict__.get("__annotations__", {}))
    scope = {"_NO_VALUE": _NO_VALUE}
    params, body = ["self"], []
    for name in names:
        default = cls.__dict__.get(name, _NO_VALUE)
        if isinstance(default, _Factory):
            scope["_make_" + name] = default.make
            params.append("%s=_NO_VALUE" % name)
            body.append("self.%s = _make_%s() if %s is _NO_VALUE else %s" % (name, name, name, name))
            delattr(cls, name)
        else:
            if default is not _NO_VALUE:
                scope["_default_" + name] = default
                params.append("%s=_default_%s" % (name, name))
            else:
                params.append(name)
            body.append("self.%s = %s" % (name, name))
    source = "def __init__(%s):\n    %s\n" % (", ".join(params), "\n    ".join(body or ["pass"]))

    def __init__(self, *args, **kwargs):
        # Made at the first record's making (most classes of a run make
        # none), then the class's own.
        exec(source, scope)  # noqa: S102  (the source is made above from the class's own field names)
        init = scope["__init__"]
        init.__qualname__ = cls.__qualname__ + ".__init__"
        cls.__init__ = init
        init(self, *args, **kwargs)
    cls.__init__ = __init__
    fields = tuple(names)

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        return all(getattr(self, n) == getattr(other, n) for n in fields)

    def __repr__(self):
        return "%s(%s)" % (cls.__qualname__, ", ".join("%s=%r" % (n, getattr(self, n)) for n in fields))

    if "__eq__" not in cls.__dict__:
        cls.__eq__ = __eq__
        cls.__hash__ = None
    if "__repr__" not in cls.__dict__:
        cls.__repr__ = __repr__
    return cls
