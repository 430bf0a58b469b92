"""Windows programs and libraries read as files, through pefile."""

import pefile

MACHINES = {0x14C: "x86", 0x8664: "x64"}
SECTION_WRITABLE = 0x80000000


def open_image(path, headers_only=False):
    return pefile.PE(str(path), fast_load=headers_only)


def machine_of(path):
    """x86 or x64: the architecture of a Windows program or library."""
    return MACHINES[open_image(path, headers_only=True).FILE_HEADER.Machine]


def section_of(pe, rva):
    return next((s for s in pe.sections if s.contains_rva(rva)), None)


def read_word(pe, rva, machine):
    return pe.get_qword_at_rva(rva) if machine == "x64" else pe.get_dword_at_rva(rva)


def security_cookie(pe, machine):
    """(the cookie's section is writable, its value in the file), or None
    without a load configuration that names a cookie."""
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    if config is None or not config.struct.SecurityCookie:
        return None
    rva = config.struct.SecurityCookie - pe.OPTIONAL_HEADER.ImageBase
    section = section_of(pe, rva)
    return (bool(section and section.Characteristics & SECTION_WRITABLE),
            read_word(pe, rva, machine))


def certificate_table_offset(path):
    """Where the signature of a signed file begins, as a file offset (its
    security directory entry); 0 when unsigned."""
    pe = open_image(path, headers_only=True)
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]].VirtualAddress
