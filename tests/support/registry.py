"""The registry as "reg query KEY [/s]" shows it, read into dictionaries."""

HKLM = "HKLM"
HKEY_LOCAL_MACHINE = "HKEY_LOCAL_MACHINE"


def full_name(key):
    """A key's name as reg query writes it: HKLM spelt out."""
    root, separator, rest = key.partition("\\")
    return (HKEY_LOCAL_MACHINE if root == HKLM else root) + separator + rest


def parse(text):
    """{key: {value name: (type, data)}} in the order shown; a key listed
    without values (a subkey, in a query without /s) maps to {}. Lines that
    are neither belong to the caller."""
    tree, current = {}, None
    for line in text.splitlines():
        if line.startswith("HKEY_"):
            current = tree.setdefault(line.rstrip(), {})
        elif line.startswith("    ") and current is not None:
            name, kind, data = (line[4:].split("    ", 2) + ["", ""])[:3]
            current[name] = (kind, data)
    return tree


def subtree(tree, key):
    """The part of tree at key and below, key names compared as the
    registry compares them, in any case."""
    top = full_name(key).lower()
    return {name: values for name, values in tree.items()
            if name.lower() == top or name.lower().startswith(top + "\\")}


def values_of(tree, key):
    """{value name: (type, data)} of key itself, or None when it is absent."""
    top = full_name(key).lower()
    return next((values for name, values in tree.items() if name.lower() == top), None)
