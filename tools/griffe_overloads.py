"""A Griffe extension for the API pages: a method that a stub declares only
as @overload variants (as a stub must when it has no implementation, e.g.
the dispatchers' __init__) becomes a member of its class with those
overloads. Without it Griffe keeps the variants aside, and the page shows
the class with no constructor signature at all."""

import griffe


class StubOverloads(griffe.Extension):
    def on_class_members(self, *, cls, **kwargs):
        for name, variants in list(cls.overloads.items()):
            if not variants or name in cls.members:
                continue
            last = variants[-1]
            method = griffe.Function(name, lineno=variants[0].lineno, endlineno=last.endlineno,
                                     parameters=last.parameters, returns=last.returns)
            # The text a stub gives one of the variants describes them all.
            text = next((v.docstring for v in variants if v.docstring), None)
            if text is not None:
                method.docstring = griffe.Docstring(text.value, lineno=text.lineno, endlineno=text.endlineno,
                                                    parent=method)
            method.overloads = list(variants)
            cls.set_member(name, method)
            del cls.overloads[name]
