include(GenerateExportHeader)

# Writes intake's export header into DIRECTORY/tavolin. The Windows check calls this too, from
# a project configured for Windows, to get the header's Windows form (dllexport/dllimport).
function(intake_export_header target directory)
    generate_export_header(${target}
        BASE_NAME intake
        EXPORT_FILE_NAME ${directory}/tavolin/intake_export.h
        STATIC_DEFINE INTAKE_STATIC_DEFINE
    )
endfunction()
