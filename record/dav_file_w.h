// placeholder: declares class CZrDavFileW (default constructor), owned by the writer work
#pragma once
