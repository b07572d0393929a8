// placeholder: declares class IZrLocalFileW, owned by the writer work
#pragma once
