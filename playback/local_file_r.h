// placeholder: declares class IZrLocalFileR, owned by the reader work
#pragma once
