#!/usr/bin/env python3
"""The add-on package's layout: the folder "Quorva Tarvik Bridge" holds
add-on.xml and TarvikBridgeP3D.dll and nothing else, the zip holds the same
folder with the same bytes, add-on.xml parses as XML (python's own parser)
into a SimBase.Document of type AddOnXml, version 4,0, with AddOn.Name,
AddOn.Description and one AddOn.Component of category DLL whose Path is the
DLL beside it, and the DLL is a 64-bit Windows DLL.

Usage: check-addon-package.py PACKAGE_FOLDER (the folder that holds both)
"""
import os
import struct
import sys
import xml.etree.ElementTree as ElementTree
import zipfile

FOLDER = "Quorva Tarvik Bridge"
FILES = {"add-on.xml", "TarvikBridgeP3D.dll"}


def fail(text):
    print("check-addon-package:", text)
    sys.exit(1)


def check_document(text):
    root = ElementTree.fromstring(text)
    if root.tag != "SimBase.Document" or root.get("Type") != "AddOnXml" or root.get("version") != "4,0":
        fail("the root is %s %s" % (root.tag, root.attrib))
    for name in ("AddOn.Name", "AddOn.Description"):
        element = root.find(name)
        if element is None or not (element.text or "").strip():
            fail("no %s" % name)
    components = root.findall("AddOn.Component")
    if len(components) != 1:
        fail("%d components, one expected" % len(components))
    category, path = components[0].findtext("Category"), components[0].findtext("Path")
    if category != "DLL" or path != "TarvikBridgeP3D.dll":
        fail("the component is %s at %s" % (category, path))


def check_dll(data):
    # The PE header: "MZ", then at e_lfanew "PE\0\0", machine x86-64, DLL flag.
    if data[:2] != b"MZ":
        fail("TarvikBridgeP3D.dll is no Windows program file")
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    signature, machine = struct.unpack_from("<4sH", data, offset)
    characteristics = struct.unpack_from("<H", data, offset + 22)[0]
    if signature != b"PE\0\0" or machine != 0x8664 or not characteristics & 0x2000:
        fail("TarvikBridgeP3D.dll is no 64-bit DLL")


def main():
    package = sys.argv[1]
    folder = os.path.join(package, FOLDER)
    if set(os.listdir(folder)) != FILES:
        fail("the folder holds %s" % sorted(os.listdir(folder)))
    contents = {name: open(os.path.join(folder, name), "rb").read() for name in FILES}
    check_document(contents["add-on.xml"])
    check_dll(contents["TarvikBridgeP3D.dll"])
    with zipfile.ZipFile(os.path.join(package, FOLDER + ".zip")) as archive:
        names = {name for name in archive.namelist() if not name.endswith("/")}
        if names != {FOLDER + "/" + name for name in FILES}:
            fail("the zip holds %s" % sorted(names))
        for name in FILES:
            if archive.read(FOLDER + "/" + name) != contents[name]:
                fail("the zip's %s differs from the folder's" % name)


main()
