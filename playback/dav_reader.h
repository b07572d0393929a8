// placeholder: declares class CZrDavFileR (default constructor), owned by the reader work
#pragma once
