#!/usr/bin/env python3
"""Compiles every source of the library and the programs as 64-bit Windows code, syntax only.

Run through scripts/check-windows.sh; see there for what it proves and what it does not.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
CHECKED_DIRECTORIES = ("core", "product", "console", "desktop")
COMPILER = os.environ.get("TAVOLIN_MINGW_CXX", "x86_64-w64-mingw32-g++-posix")

# Debian keeps these third-party headers straight in /usr/include, beside glibc's. Only these
# names are offered to the compiler, behind its own headers: the whole directory would let
# glibc answer for headers that Windows does not have.
LINUX_DIRECTORY = "/usr/include"
LINUX_HEADERS = ("openssl", "simdjson.h", "zlib.h", "zconf.h", "sqlite3.h")

# OpenSSL's configuration headers are generated per architecture, and Debian ships it only for
# its own (x86_64-linux-gnu: SIXTY_FOUR_BIT_LONG, which is wrong where long has 32 bits). This
# is what a 64-bit Windows build of OpenSSL 3.0 records, as far as its public headers care.
OPENSSL_CONFIGURATION = """\
/* Written by scripts/check-windows.py: OpenSSL 3.0's configuration for 64-bit Windows. */
#ifndef OPENSSL_CONFIGURATION_H
#define OPENSSL_CONFIGURATION_H
#pragma once
#define OPENSSL_CONFIGURED_API 30000
#ifndef OPENSSL_THREADS
#define OPENSSL_THREADS
#endif
#undef BN_LLONG
#define SIXTY_FOUR_BIT
#undef SIXTY_FOUR_BIT_LONG
#undef THIRTY_TWO_BIT
#define RC4_INT unsigned int
#endif
"""

# Debian keeps this one beside the configuration too; it only gathers two others.
OPENSSL_CONF = """\
#ifndef OPENSSL_OPENSSLCONF_H
#define OPENSSL_OPENSSLCONF_H
#pragma once
#include <openssl/configuration.h>
#include <openssl/macros.h>
#endif
"""

# Headers that MinGW ships but a Windows compiler of the platform's own (MSVC) does not.
POSIX_HEADER = re.compile(r"^(unistd|fcntl|dirent|pwd|poll)\.h$|^sys/")

EXPORT_PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(intake_export LANGUAGES CXX)
include({root}/core/IntakeExportHeader.cmake)
add_library(intake_objects OBJECT empty.cpp)
intake_export_header(intake_objects {include})
"""


def fail(message):
    print(f"check-windows: {message}", file=sys.stderr)
    sys.exit(2)


def run_quietly(command, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if result.returncode != 0:
        sys.stderr.write(result.stdout)
        fail(f"{shlex.join(command)} failed")


def configure_host(build):
    """The build system's own view of the sources and their flags, without building anything."""
    host = os.path.join(build, "host")
    environment = dict(os.environ)
    environment.pop("CMAKE_CXX_COMPILER_LAUNCHER", None)
    run_quietly(["cmake", "-S", ROOT, "-B", host, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DTAVOLIN_GUI=ON", "-DTAVOLIN_TESTS=OFF", "-DTAVOLIN_BENCH=OFF",
                 "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], env=environment)
    with open(os.path.join(host, "compile_commands.json"), encoding="utf-8") as file:
        return host, json.load(file)


def windows_export_header(build):
    """intake's export header as CMake writes it for a Windows build of the library."""
    project = os.path.join(build, "export-project")
    include = os.path.join(build, "windows-include")
    os.makedirs(project, exist_ok=True)
    with open(os.path.join(project, "empty.cpp"), "w", encoding="utf-8"):
        pass
    with open(os.path.join(project, "CMakeLists.txt"), "w", encoding="utf-8") as file:
        file.write(EXPORT_PROJECT.format(root=ROOT, include=include))
    run_quietly(["cmake", "-S", project, "-B", os.path.join(project, "build"), "-G", "Ninja",
                 "-DCMAKE_SYSTEM_NAME=Windows", f"-DCMAKE_CXX_COMPILER={shutil.which(COMPILER)}"])
    with open(os.path.join(include, "tavolin", "intake_export.h"), encoding="utf-8") as file:
        if "__declspec(dllexport)" not in file.read():
            fail("the export header written for Windows has no __declspec(dllexport)")
    return include


def support_directories(build):
    standin = os.path.join(build, "standin")
    os.makedirs(os.path.join(standin, "openssl"), exist_ok=True)
    with open(os.path.join(standin, "openssl", "configuration.h"), "w", encoding="utf-8") as file:
        file.write(OPENSSL_CONFIGURATION)
    with open(os.path.join(standin, "openssl", "opensslconf.h"), "w", encoding="utf-8") as file:
        file.write(OPENSSL_CONF)
    linux = os.path.join(build, "linux-headers")
    shutil.rmtree(linux, ignore_errors=True)
    os.makedirs(linux)
    for name in LINUX_HEADERS:
        if os.path.exists(os.path.join(LINUX_DIRECTORY, name)):
            os.symlink(os.path.join(LINUX_DIRECTORY, name), os.path.join(linux, name))
    return standin, linux


def inside(path, directory):
    return os.path.commonpath([os.path.realpath(path), os.path.realpath(directory)]) == os.path.realpath(directory)


def windows_flags(command, host, export_include, standin, linux):
    """The host compile command's flags, changed to what a Windows build would have."""
    words = shlex.split(command)[1:]
    flags, behind = [], []
    host_export = os.path.join(host, "core", "include")
    index = 0
    while index < len(words):
        word = words[index]
        index += 1
        if word in ("-o", "-c"):
            index += 1 if word == "-o" else 0
            continue
        if word in ("-fPIC", "-fPIE", "-g") or word.startswith("-fvisibility"):
            continue  # ELF's: Windows code is position independent anyway and exports by declspec
        option = next((o for o in ("-isystem", "-I") if word.startswith(o)), None)
        if option is None:
            if word.startswith("-"):
                flags.append(word)
            continue  # the source itself
        directory = word[len(option):]
        if not directory:
            directory = words[index]
            index += 1
        if os.path.realpath(directory) == os.path.realpath(host_export):
            flags += ["-I", export_include]
        elif inside(directory, ROOT):
            flags += [option, directory]
        else:
            # Qt's headers and the libraries' own directories come after the compiler's, so
            # that no Linux header can stand in for a Windows one; Qt's platform directory is
            # its MinGW one.
            behind.append(re.sub(r"/mkspecs/linux-g\+\+$", "/mkspecs/win32-g++", directory))
    for directory in behind + [standin, linux]:
        flags += ["-idirafter", directory]
    return flags + ["-Werror"]


def posix_includes(preprocessed, own_files):
    """Each POSIX-only header that one of our own files includes with Windows' macros defined."""
    findings = []
    current, line = None, 0
    for text in preprocessed.splitlines():
        marker = re.match(r'^# (\d+) "(.*)"', text)
        if marker:
            line, current = int(marker.group(1)), marker.group(2)
            continue
        include = re.match(r'^#include [<"](.*)[>"]$', text)
        if include and current and os.path.realpath(current) in own_files and POSIX_HEADER.search(include.group(1)):
            findings.append(f"{current}:{line}: <{include.group(1)}> is a POSIX header that Windows "
                            "compilers other than MinGW lack; include it behind a non-Windows guard")
        line += 1
    return findings


def check(source, flags, own_files):
    command = [COMPILER, *flags, source]
    preprocessed = subprocess.run([*command[:-1], "-E", "-dI", source], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, errors="replace")
    compiled = subprocess.run([*command[:-1], "-fsyntax-only", source], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace")
    problems = posix_includes(preprocessed.stdout, own_files)
    if compiled.returncode != 0 or compiled.stdout:
        problems.append(compiled.stdout.rstrip() or "the compiler failed without a message")
    return problems


def main():
    parser = argparse.ArgumentParser(prog="check-windows.sh")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "windows-check"))
    parser.add_argument("--only", action="store_true", help="check the given sources only")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("sources", nargs="*", help="more sources to check, with the programs' flags")
    arguments = parser.parse_args()
    if not shutil.which(COMPILER):
        fail(f"{COMPILER} is missing: scripts/setup-debian.sh installs it (g++-mingw-w64-x86-64-posix)")

    build = os.path.realpath(arguments.build_dir)
    host, commands = configure_host(build)
    export_include = windows_export_header(build)
    standin, linux = support_directories(build)

    def flags_of(entry):
        return windows_flags(entry["command"], host, export_include, standin, linux)

    ours = [entry for entry in commands
            if any(inside(entry["file"], os.path.join(ROOT, d)) for d in CHECKED_DIRECTORIES)]
    for directory in CHECKED_DIRECTORIES:
        if not any(inside(entry["file"], os.path.join(ROOT, directory)) for entry in ours):
            fail(f"the build system lists no source of {directory}/")
    # Extra sources get the desktop program's flags: every Qt module and the library's header.
    program = next(entry for entry in ours if entry["file"].endswith("/desktop/main.cpp"))
    extra = [os.path.realpath(source) for source in arguments.sources]
    jobs = [] if arguments.only else [(entry["file"], flags_of(entry)) for entry in ours]
    jobs += [(source, flags_of(program)) for source in extra]
    own_files = set(extra)
    own_files.update(os.path.realpath(os.path.join(top, name))
                     for directory in CHECKED_DIRECTORIES
                     for top, _, names in os.walk(os.path.join(ROOT, directory)) for name in names)

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        results = pool.map(lambda job: (job[0], check(job[0], job[1], own_files)), jobs)
        for source, problems in results:
            name = os.path.relpath(source, ROOT)
            if problems:
                failed += 1
                print(f"FAIL {name}")
                for problem in problems:
                    print(problem)
            else:
                print(f"ok   {name}")
    if failed:
        print(f"{failed} of {len(jobs)} sources fail the Windows check")
        return 1
    print(f"every source ({len(jobs)}) compiles as Windows code (MinGW-w64, syntax only)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
