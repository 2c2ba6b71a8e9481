"""What the AT-SPI peers share: the applications of a name and a showing
object among them. Uses Debian's python3-pyatspi only."""
import pyatspi


def applications(name):
    """The applications named NAME on the desktop now."""
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        application = desktop.getChildAtIndex(i)
        if application is not None and application.name == name:
            yield application


def find_showing(node, name, role, seen=None, depth=0):
    """The first showing object under NODE with role ROLE (pyatspi's role
    name) and accessible name NAME, or description X for "id:X". The roles
    of the objects that have that name, showing or not, go into SEEN."""
    # The tree of one window is shallow; a depth bound keeps a cyclic tree finite.
    if node is None or depth > 64:
        return None
    try:
        if (node.description == name[3:]) if name.startswith("id:") else (node.name == name):
            if seen is not None:
                seen.add(node.getRoleName())
            if node.getRoleName() == role and node.getState().contains(pyatspi.STATE_SHOWING):
                return node
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:  # an object gone while walking
        return None
    for child in children:
        found = find_showing(child, name, role, seen, depth + 1)
        if found is not None:
            return found
    return None
