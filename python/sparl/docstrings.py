"""Documentation strings of operators, written from their schemas."""

__all__ = ["set_docstrings"]


def _type_text(schema):
    if "enum" in schema:
        return "{" + ", ".join(repr(v) for v in schema["enum"]) + "}"
    if "anyOf" in schema:
        return " or ".join(_type_text(s) for s in schema["anyOf"])
    if schema.get("sparlType") == "Any":
        return "any type"
    kind = schema.get("type", "any type")
    if kind == "array" and "items" in schema:
        return f"array of {_type_text(schema['items'])}"
    return kind


def _indent(text, prefix="    "):
    return "\n".join(prefix + line if line.strip() else "" for line in text.splitlines())


def set_docstrings(op):
    """Write ``op.__doc__``: the operator's description and one entry per hyperparameter."""
    schemas = op.schemas()
    lines = [schemas.get("description", op.name()).strip(), "", "Parameters", "----------"]
    for hp_name, prop in op.hyperparam_schema()["allOf"][0]["properties"].items():
        default = f", default {prop['default']!r}" if "default" in prop else ""
        lines.append(f"{hp_name} : {_type_text(prop)}{default}")
        if prop.get("description"):
            lines.append(_indent(prop["description"]))
    if schemas.get("documentation_url"):
        lines += ["", f"Documentation: {schemas['documentation_url']}"]
    op.__doc__ = "\n".join(lines) + "\n"
